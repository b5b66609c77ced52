#include "platform/emulations.h"

#include "support/case_label.h"
#include "support/restart_requests.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <set>
#include <tuple>

namespace {

// Winsock must be started before any name or service lookup. Each test declares this first, so it
// is destroyed last, after the lookups are done.
class WinsockSession {
public:
    WinsockSession()
    {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~WinsockSession() { ::WSACleanup(); }
};

// What an address list says, in an order of its own.
using Entry = std::tuple<int, std::string, int>; // socket type, address, port

// Copies the list in its own order, so comparisons of whole results are sensitive to order. A null
// list gives no entries. Each address is read as sockaddr_in, so the list must hold IPv4 entries
// only.
std::vector<Entry> Entries(const ADDRINFOA* list)
{
    std::vector<Entry> entries;
    for (; list != nullptr; list = list->ai_next) {
        const auto* address = reinterpret_cast<const sockaddr_in*>(list->ai_addr);
        // inet_ntoa returns a buffer that its next call overwrites; the entry keeps a copy as a
        // string.
        entries.emplace_back(list->ai_socktype, ::inet_ntoa(address->sin_addr), ::ntohs(address->sin_port));
    }
    return entries;
}

struct Resolved {
    int error;
    std::vector<Entry> entries;
    std::string canonicalName;
};

Resolved Resolve(const char* host, const char* service, const ADDRINFOA* hints)
{
    // Starts as a bad, non-null pointer, so a failing call has to store null itself: a pointer
    // left as it was would not pass as an empty list.
    ADDRINFOA* list = reinterpret_cast<ADDRINFOA*>(1);
    Resolved resolved;
    resolved.error = platform::EmulateGetAddrInfo(host, service, hints, &list);
    resolved.entries = Entries(list);
    // The canonical name is looked for in the first entry only.
    if (list != nullptr && list->ai_canonname != nullptr)
        resolved.canonicalName = list->ai_canonname;
    if (resolved.error != 0) {
        EXPECT_EQ(list, nullptr);
    }
    // Also reached with a null list after a failure, so the emulation has to accept null. The
    // strings and entries were copied before this.
    platform::EmulateFreeAddrInfo(list);
    return resolved;
}

ADDRINFOA Hints(int flags, int family, int socketType)
{
    // The fields not set here must stay zero, since hints may not carry an address or a length;
    // the "filled hints" case below shows the refusal.
    ADDRINFOA hints = {};
    hints.ai_flags = flags;
    hints.ai_family = family;
    hints.ai_socktype = socketType;
    return hints;
}

TEST(EmulatedGetAddrInfo, ResolvesLikeTheLegacyResolver)
{
    WinsockSession winsock;
    const ADDRINFOA none = Hints(0, AF_UNSPEC, 0);
    const ADDRINFOA passive = Hints(AI_PASSIVE, AF_INET, 0);
    const ADDRINFOA stream = Hints(0, AF_INET, SOCK_STREAM);
    const ADDRINFOA canonical = Hints(AI_CANONNAME, AF_UNSPEC, SOCK_DGRAM);
    const struct {
        const char* label;
        const char* host;
        const char* service;
        const ADDRINFOA* hints;
        std::vector<Entry> entries;
        std::string canonicalName;
    } cases[] = {
        {"loopback by default", nullptr, "80", nullptr,
         {{SOCK_STREAM, "127.0.0.1", 80}, {SOCK_DGRAM, "127.0.0.1", 80}}, ""},
        {"passive", nullptr, "8080", &passive, {{SOCK_STREAM, "0.0.0.0", 8080}, {SOCK_DGRAM, "0.0.0.0", 8080}}, ""},
        {"numeric host", "10.1.2.3", "443", &stream, {{SOCK_STREAM, "10.1.2.3", 443}}, ""},
        {"numeric host, no service", "192.168.7.9", nullptr, &none,
         {{0, "192.168.7.9", 0}}, ""},
        {"canonical name of a literal", "10.0.0.1", "53", &canonical, {{SOCK_DGRAM, "10.0.0.1", 53}}, "10.0.0.1"},
    };
    for (const auto& row : cases) {
        CASE_TRACE(row.label);
        const Resolved resolved = Resolve(row.host, row.service, row.hints);
        EXPECT_EQ(resolved.error, 0);
        EXPECT_EQ(resolved.entries, row.entries);
        EXPECT_EQ(resolved.canonicalName, row.canonicalName);
    }
}

TEST(EmulatedGetAddrInfo, AgreesWithTheSystemOnNumericHosts)
{
    WinsockSession winsock;
    // The flag rules out name lookups, so the result does not depend on the network.
    const ADDRINFOA stream = Hints(AI_NUMERICHOST, AF_INET, SOCK_STREAM);
    for (const char* host : {"127.0.0.1", "10.20.30.40"}) {
        CASE_TRACE(host);
        ADDRINFOA* system = nullptr;
        ASSERT_EQ(::getaddrinfo(host, "25", &stream, &system), 0);
        EXPECT_EQ(Resolve(host, "25", &stream).entries, Entries(system));
        ::freeaddrinfo(system);
    }
}

TEST(EmulatedGetAddrInfo, ServiceNamesByProtocol)
{
    WinsockSession winsock;
    const servent* tcp = ::getservbyname("http", "tcp");
    const servent* udpOnly = ::getservbyname("tftp", "udp");
    // The second half needs a service known for udp but not for tcp; on a machine without such
    // entries the test would prove nothing.
    if (tcp == nullptr || udpOnly == nullptr || ::getservbyname("tftp", "tcp") != nullptr)
        GTEST_SKIP() << "the services database lacks http/tcp or tftp/udp only";
    const std::vector<Entry> http = {{SOCK_STREAM, "10.0.0.1", 80}};
    // Only the first entry is compared, as the services database may list http for udp too, which
    // would add a second.
    EXPECT_EQ(Resolve("10.0.0.1", "http", nullptr).entries.front(), http.front());
    const std::vector<Entry> tftp = {{SOCK_DGRAM, "10.0.0.1", 69}};
    // Here the whole list counts: tftp has no tcp entry, so only the datagram one at port 69 may
    // appear.
    EXPECT_EQ(Resolve("10.0.0.1", "tftp", nullptr).entries, tftp);
}

TEST(EmulatedGetAddrInfo, RefusesBadRequestsWithTheirCodes)
{
    WinsockSession winsock;
    ADDRINFOA withLength = Hints(0, AF_UNSPEC, 0);
    withLength.ai_addrlen = 16;
    const ADDRINFOA canonicalWithoutHost = Hints(AI_CANONNAME, AF_UNSPEC, 0);
    const ADDRINFOA inet6 = Hints(0, AF_INET6, 0);
    const ADDRINFOA badType = Hints(0, AF_INET, 7);
    const ADDRINFOA stream = Hints(0, AF_INET, SOCK_STREAM);
    const ADDRINFOA numeric = Hints(AI_NUMERICHOST, AF_INET, 0);
    // The same unknown service gives EAI_SERVICE when a socket type was asked for and EAI_NONAME
    // when none was. "localhost" fails only because AI_NUMERICHOST forbids looking it up. Resolve
    // checks for each row that the list is null.
    const struct {
        const char* label;
        const char* host;
        const char* service;
        const ADDRINFOA* hints;
        int error;
    } cases[] = {
        {"nothing asked", nullptr, nullptr, nullptr, EAI_NONAME},
        {"filled hints", "10.0.0.1", "80", &withLength, EAI_FAIL},
        {"canonical name without host", nullptr, "80", &canonicalWithoutHost, EAI_BADFLAGS},
        {"IPv6", "10.0.0.1", "80", &inet6, EAI_FAMILY},
        {"socket type", "10.0.0.1", "80", &badType, EAI_SOCKTYPE},
        {"unknown service with a type", "10.0.0.1", "no-such-service", &stream, EAI_SERVICE},
        {"unknown service", "10.0.0.1", "no-such-service", nullptr, EAI_NONAME},
        {"numeric host required", "localhost", "80", &numeric, EAI_NONAME},
    };
    for (const auto& row : cases) {
        CASE_TRACE(row.label);
        EXPECT_EQ(Resolve(row.host, row.service, row.hints).error, row.error);
    }
}

TEST(EmulatedGetLongPathName, AgreesWithTheSystem)
{
    ScratchFolder folder;
    // The spaces and the four-letter extension do not fit the 8.3 form, so the short path can
    // differ from the long one.
    const std::wstring longPath = folder.Path(L"A long file name.text");
    WriteFileBytes(longPath, "x");
    wchar_t shortPath[MAX_PATH];
    ASSERT_NE(::GetShortPathNameW(longPath.c_str(), shortPath, MAX_PATH), 0u);

    // The short form has to be expanded, while the long form has to come back as it is.
    for (const std::wstring& path : {std::wstring(shortPath), longPath}) {
        CASE_TRACE(Narrow(path));
        wchar_t expected[MAX_PATH] = L"";
        wchar_t emulated[MAX_PATH] = L"";
        const DWORD expectedLength = ::GetLongPathNameW(path.c_str(), expected, MAX_PATH);
        EXPECT_EQ(platform::EmulateGetLongPathNameW(path.c_str(), emulated, MAX_PATH), expectedLength);
        EXPECT_STREQ(emulated, expected);
    }
}

TEST(EmulatedGetLongPathName, MissingPathsAndShortBuffers)
{
    ScratchFolder folder;
    wchar_t buffer[MAX_PATH];
    EXPECT_EQ(platform::EmulateGetLongPathNameW(folder.Path(L"missing.txt").c_str(), buffer, MAX_PATH), 0u);

    const std::wstring path = folder.Path(L"present.txt");
    WriteFileBytes(path, "x");
    const DWORD length = platform::EmulateGetLongPathNameW(path.c_str(), buffer, MAX_PATH);
    ASSERT_GT(length, 0u);
    ::SetLastError(0);
    // The returned length leaves out the terminating null, so a buffer of that size is one too
    // small. The answer is then the size needed: a path of 20 characters gives 21.
    EXPECT_EQ(platform::EmulateGetLongPathNameW(path.c_str(), buffer, length), length + 1);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

// Before Vista a process's program is its first module's file: the same
// answer as the system's, and the system's refusals of what it cannot do.
TEST(EmulatedProcessImageName, AgreesWithTheSystem)
{
    wchar_t expected[MAX_PATH * 2];
    DWORD expectedLength = MAX_PATH * 2;
    ASSERT_TRUE(::QueryFullProcessImageNameW(::GetCurrentProcess(), 0, expected, &expectedLength));
    wchar_t emulated[MAX_PATH * 2];
    DWORD length = MAX_PATH * 2;
    EXPECT_TRUE(platform::EmulateQueryFullProcessImageNameW(::GetCurrentProcess(), 0, emulated, &length));
    // Built from the returned lengths, so a wrong length fails even when the characters match.
    EXPECT_EQ(std::wstring(emulated, length), std::wstring(expected, expectedLength));

    // A size of expectedLength holds the characters but not the terminating null.
    const struct {
        const char* label;
        DWORD flags;
        DWORD size;
        DWORD error;
    } refusals[] = {
        {"a buffer one short", 0, expectedLength, ERROR_INSUFFICIENT_BUFFER},
        {"the native form, which it cannot give", PROCESS_NAME_NATIVE, MAX_PATH * 2, ERROR_INVALID_PARAMETER},
    };
    for (const auto& row : refusals) {
        CASE_TRACE(row.label);
        // The call takes the buffer size and returns the length in the same variable, so it is set
        // anew for each row.
        length = row.size;
        EXPECT_FALSE(platform::EmulateQueryFullProcessImageNameW(::GetCurrentProcess(), row.flags, emulated, &length));
        EXPECT_EQ(::GetLastError(), row.error);
    }
}

// Every argument reaches the older function in its place; the reason, which
// it cannot take, is dropped.
TEST(EmulatedShutdown, PassesTheRequestToTheOlderFunction)
{
    // Has to exist before the requests are made, so that they are recorded and no shutdown takes
    // place.
    const RecordedRestarts recorded;
    wchar_t machine[] = L"HOST";
    wchar_t message[] = L"why";
    EXPECT_NE(platform::EmulateInitiateSystemShutdownExW(machine, message, 7, TRUE, FALSE, 0x80020012), FALSE);
    // Force and reboot are the reverse of the first call, so exchanging them would show. The null
    // strings must arrive as null, not as empty text.
    EXPECT_NE(platform::EmulateInitiateSystemShutdownExW(nullptr, nullptr, 0, FALSE, TRUE, 0x80020012), FALSE);
    EXPECT_EQ(RecordedRestarts::Requests(),
              (std::vector<std::string>{
                  "InitiateSystemShutdownW machine=HOST message=why timeout=7 force=1 reboot=0 reason=0x00000000",
                  "InitiateSystemShutdownW machine=null message=null timeout=0 force=0 reboot=1 reason=0x00000000"}));
}

} // namespace
