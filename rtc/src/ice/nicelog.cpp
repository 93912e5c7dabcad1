#include "ice/nicelog.hpp"

#include <glib.h>
#include <nice/debug.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "common/logging.hpp"

namespace rtc::impl {
namespace {

constexpr std::string_view kMask = "***";

struct Secrets
{
    std::mutex mutex;
    std::map<std::string, int> counts;
};

// Never destroyed: libnice may log from the network thread while the process exits.
Secrets& secrets()
{
    static Secrets* s = new Secrets;
    return *s;
}

void replaceAll(std::string& line, std::string_view what)
{
    for (size_t at = line.find(what); at != std::string::npos; at = line.find(what, at + kMask.size()))
        line.replace(at, what.size(), kMask);
}

void maskQuoted(std::string& line, std::string_view key)
{
    for (size_t at = line.find(key); at != std::string::npos; at = line.find(key, at))
    {
        const size_t start = at + key.size();
        const size_t end = line.find('\'', start);
        if (end == std::string::npos)
        {
            line.replace(start, std::string::npos, kMask);
            return;
        }
        line.replace(start, end - start, kMask);
        at = start + kMask.size();
    }
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// libnice's STUN dumps print the message-integrity key (the ICE password, or the TURN
// long-term key made from the credentials) as "key : 0x" and hex digits.
void maskHexKeys(std::string& line)
{
    for (size_t at = line.find("key"); at != std::string::npos; at = line.find("key", at + 3))
    {
        size_t i = at + 3;
        while (i < line.size() && line[i] == ' ')
            ++i;
        if (i >= line.size() || line[i] != ':')
            continue;
        ++i;
        while (i < line.size() && line[i] == ' ')
            ++i;
        if (line.compare(i, 2, "0x") != 0)
            continue;
        const size_t start = i + 2;
        size_t end = start;
        while (end < line.size() && isHexDigit(line[end]))
            ++end;
        line.replace(start, end - start, kMask);
    }
}

// The secret's bytes as hex digits, as libnice's byte dumps print them.
std::string hexOf(const std::string& secret, bool upper)
{
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string hex;
    hex.reserve(secret.size() * 2);
    for (unsigned char c : secret)
    {
        hex += digits[c >> 4];
        hex += digits[c & 0x0F];
    }
    return hex;
}

// A secret is masked in its text form and in both hex forms.
std::vector<std::string> formsOf(const std::string& secret)
{
    return {secret, hexOf(secret, false), hexOf(secret, true)};
}

void handleLine(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer)
{
    if (!logEnabled(LogLevel::Debug) || !message)
        return;
    const LogLevel ours = (level & G_LOG_LEVEL_DEBUG) ? LogLevel::Verbose : LogLevel::Debug;
    if (!logEnabled(ours))
        return;
    RTC_LOG(ours) << (domain ? domain : "libnice") << ": " << NiceLog::scrub(message);
}

}  // namespace

void NiceLog::prepare()
{
    static std::once_flag installed;
    std::call_once(installed, [] {
        const auto levels = static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION);
        g_log_set_handler("libnice", levels, handleLine, nullptr);
        g_log_set_handler("libnice-stun", levels, handleLine, nullptr);
    });
    if (logEnabled(LogLevel::Debug))
        nice_debug_enable(TRUE);
    else
        nice_debug_disable(TRUE);
}

void NiceLog::addSecret(const std::string& secret)
{
    if (secret.empty())
        return;
    std::lock_guard lock(secrets().mutex);
    for (const auto& form : formsOf(secret))
        ++secrets().counts[form];
}

void NiceLog::removeSecret(const std::string& secret)
{
    if (secret.empty())
        return;
    std::lock_guard lock(secrets().mutex);
    for (const auto& form : formsOf(secret))
    {
        auto it = secrets().counts.find(form);
        if (it != secrets().counts.end() && --it->second <= 0)
            secrets().counts.erase(it);
    }
}

std::string NiceLog::scrub(std::string line)
{
    maskQuoted(line, "password='");
    maskQuoted(line, "pwd='");
    maskHexKeys(line);
    std::lock_guard lock(secrets().mutex);
    // Longest first, so a secret that contains another is masked whole.
    std::vector<const std::string*> ordered;
    for (const auto& [secret, count] : secrets().counts)
        ordered.push_back(&secret);
    std::sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) { return a->size() > b->size(); });
    for (const auto* secret : ordered)
        replaceAll(line, *secret);
    return line;
}

}  // namespace rtc::impl
