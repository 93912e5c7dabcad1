#pragma once

namespace lumbrane {

// How the host hands out its audio calls, watched from the audio thread: calls that come
// back to back (a period split into pieces, or a late call and the next on time) read the
// receive rings as one burst, which is what a ring must hold when they come. Keeps the
// largest burst of the last few seconds and when the latest was due. Audio thread only.
class HostBlocks
{
public:
    struct Reads
    {
        // The most and the fewest frames read in one burst lately.
        int largestBurst = 0;
        int smallestBurst = 0;
        // How far the fill just before a burst stands above the fill's average over time, in
        // frames, for a host that reads as lately: half a burst, when all are alike.
        double fillAboveMean = 0.0;
        // When the latest burst was due by the host's own clock (ms, the arrival clock; no
        // later than it began), the frames it has read (up to the bound on a burst), and when
        // the host's next read is due: once all that burst read has played.
        double burstDueMs = 0.0;
        int burstFrames = 0;
        double nextReadMs = 0.0;
    };

    // Starts over for a host that may hand up to preparedFrames a call: until a whole window
    // has been seen, a burst of that size is assumed, since a stream may start before the host
    // has shown its largest.
    void reset(int preparedFrames = 0);
    // One call of the host for `frames`, at nowMs.
    void noteCall(int frames, double nowMs, double rate);
    const Reads& reads() const { return current; }

private:
    // When a burst that begins now was due.
    double dueFor(double nowMs);

    Reads current;
    double lastCallMs = 0.0;
    int lastCallFrames = 0;
    bool haveCall = false;
    // Bursts in a row that came late, and the least they were late by.
    int lateRun = 0;
    double lateRunLeastMs = 0.0;
    // The largest and smallest finished burst of the running window and of the one before it.
    int windowLargest = 0;
    int previousLargest = 0;
    int windowSmallest = 0;
    int previousSmallest = 0;
    // Sums over the finished bursts of the window and the one before: frames, frames squared.
    double windowSum = 0.0;
    double windowSquares = 0.0;
    double previousSum = 0.0;
    double previousSquares = 0.0;
    double windowFrames = 0.0;
    int prepared = 0;
    bool windowSeen = false;
};

}  // namespace lumbrane
