#include "engine/HostBlocks.h"

#include <algorithm>

namespace lumbrane {
namespace {

// A burst is remembered for one to two windows.
constexpr double windowSeconds = 2.0;

}  // namespace

void HostBlocks::reset(int preparedFrames)
{
    prepared = std::max(0, preparedFrames);
    windowSeen = false;
    current = {};
    lastCallMs = 0.0;
    lastCallFrames = 0;
    haveCall = false;
    lateRun = 0;
    lateRunLeastMs = 0.0;
    windowLargest = previousLargest = 0;
    windowSmallest = previousSmallest = 0;
    windowSum = windowSquares = previousSum = previousSquares = 0.0;
    windowFrames = 0.0;
}

double HostBlocks::dueFor(double nowMs)
{
    if (!haveCall)
        return nowMs;
    // A host's calls keep its sound card's clock: one that comes late is followed by the next
    // on time, so the next read is foretold from when this burst was due, not from when it
    // came. Early means the clock was read late; very late is a stall or a restart.
    constexpr double restartMs = 50.0;
    // Bursts all late by some amount say the clock itself moved (a card slower than the
    // arrival clock, or restarted a little later): the schedule moves by the least of them.
    constexpr int lateRunToFollow = 8;
    const double due = current.nextReadMs;
    const double late = nowMs - due;
    if (late <= 0.0 || late > restartMs)
    {
        lateRun = 0;
        return nowMs;
    }
    lateRunLeastMs = lateRun == 0 ? late : std::min(lateRunLeastMs, late);
    if (++lateRun < lateRunToFollow)
        return due;
    lateRun = 0;
    return due + lateRunLeastMs;
}

void HostBlocks::noteCall(int frames, double nowMs, double rate)
{
    // Real-time: no allocation, no lock, no wait.
    if (frames < 1 || rate <= 0.0)
        return;
    // A call before half of what the last one handed could have played joins its burst.
    const double lastLengthMs = lastCallFrames * 1000.0 / rate;
    if (haveCall && nowMs - lastCallMs < 0.5 * lastLengthMs)
    {
        // A late call and the next one on time make two blocks; a host far faster than its rate
        // (an offline render) is no burst a buffer could hold.
        const int bound = 2 * std::max({prepared, frames, lastCallFrames});
        current.burstFrames = std::min(current.burstFrames + frames, bound);
        // A host catching up reads all it owes; the next read is due once that has played.
        current.nextReadMs += frames * 1000.0 / rate;
    }
    else
    {
        // The burst before this call is whole now.
        if (haveCall)
        {
            windowSmallest = windowSmallest > 0 ? std::min(windowSmallest, current.burstFrames) : current.burstFrames;
            const double size = current.burstFrames;
            windowSum += size;
            windowSquares += size * size;
        }
        current.burstDueMs = dueFor(nowMs);
        current.burstFrames = frames;
        current.nextReadMs = current.burstDueMs + frames * 1000.0 / rate;
    }
    haveCall = true;
    lastCallMs = nowMs;
    lastCallFrames = frames;

    windowLargest = std::max(windowLargest, current.burstFrames);
    windowFrames += frames;
    if (windowFrames >= windowSeconds * rate)
    {
        previousLargest = windowLargest;
        windowLargest = current.burstFrames;
        previousSmallest = windowSmallest;
        windowSmallest = 0;
        previousSum = windowSum;
        previousSquares = windowSquares;
        windowSum = windowSquares = 0.0;
        windowFrames = 0.0;
        windowSeen = true;
    }
    current.largestBurst = std::max({windowLargest, previousLargest, windowSeen ? 0 : prepared});
    const int smallest = std::min(windowSmallest > 0 ? windowSmallest : current.largestBurst,
                                  previousSmallest > 0 ? previousSmallest : current.largestBurst);
    current.smallestBurst = std::min(smallest, current.largestBurst);
    // Each burst is played out over as long as its own length, during which the fill falls
    // from where it stood by the burst: weighted by time, it stands half a burst of the size
    // sum(s^2) / sum(s) below.
    const double sum = windowSum + previousSum;
    current.fillAboveMean = sum > 0.0 ? 0.5 * (windowSquares + previousSquares) / sum : 0.5 * current.largestBurst;
}

}  // namespace lumbrane
