/*
 * Rebuilds newer system functions from older ones: long paths through the shell, process file
 * names through psapi, a shutdown without its reason, and address lookup through gethostbyname and
 * getservbyname. The path and process functions report failure through the last error, the address
 * lookup through its EAI_ result. That lookup checks the hints, turns the service into ports,
 * builds a list of entries for the node and may add datagram twins; an error on the way releases
 * the partial list. The entries come from the C heap and have to go back through
 * EmulateFreeAddrInfo.
 */
#include "platform/emulations.h"

#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

// The long form of a path through the shell's namespace, which knows every
// component's long name. Windows NT 4.0 lacks GetLongPathNameW.
template <typename Function>
Function ShellFunction(const char* exportName)
{
    HMODULE shell = LoadShell32();
    if (shell == nullptr)
        return nullptr;
    // Null when shell32 lacks the export, just as for a missing shell32, so callers need a single
    // test.
    return reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(shell, exportName)));
}

// Answers in the way of GetLongPathNameW: the length without the terminator on success, the size
// needed with it when the buffer is too small. "C:\Temp" has 7 characters: a buffer of 8 returns
// 7, a buffer of 7 returns 8. A length of 0 returns before the buffer is touched, so it can be
// used to ask for the size.
DWORD CopyPathOut(const wchar_t* path, LPWSTR buffer, DWORD bufferLength)
{
    const DWORD length = static_cast<DWORD>(::lstrlenW(path));
    if (length + 1 > bufferLength) {
        ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return length + 1;
    }
    ::lstrcpynW(buffer, path, static_cast<int>(bufferLength));
    return length;
}

// Unwraps a Win32 error from its HRESULT: 0x80070002 gives 2, file not found. Other facilities
// have no Win32 code inside, so E_FAIL becomes ERROR_INVALID_DATA.
DWORD ErrorFromParseFailure(HRESULT result)
{
    return HRESULT_FACILITY(result) == FACILITY_WIN32 ? HRESULT_CODE(result) : ERROR_INVALID_DATA;
}

} // namespace

DWORD WINAPI EmulateGetLongPathNameW(LPCWSTR shortPath, LPWSTR buffer, DWORD bufferLength)
{
    // A path that does not exist fails here, with the last error that GetFileAttributesW has set.
    if (::GetFileAttributesW(shortPath) == INVALID_FILE_ATTRIBUTES)
        return 0;

    wchar_t fullPath[MAX_PATH];
    const DWORD fullLength = ::GetFullPathNameW(shortPath, MAX_PATH, fullPath, nullptr);
    if (fullLength == 0)
        return 0;
    // For a buffer that is too small the call returns the size needed, not 0, so this case needs
    // its own test and error code.
    if (fullLength >= MAX_PATH) {
        ::SetLastError(ERROR_BUFFER_OVERFLOW);
        return 0;
    }

    wchar_t longPath[MAX_PATH] = L"";
    const auto getDesktopFolder = ShellFunction<decltype(&::SHGetDesktopFolder)>("SHGetDesktopFolder");
    // Fetched before anything is allocated, because the item list made below can only be given
    // back through the shell's allocator.
    const auto getMalloc = ShellFunction<decltype(&::SHGetMalloc)>("SHGetMalloc");
    IShellFolder* desktop = nullptr;
    if (getDesktopFolder == nullptr || getMalloc == nullptr || FAILED(getDesktopFolder(&desktop)))
        return CopyPathOut(fullPath, buffer, bufferLength); // no shell: the full path is the best answer

    PIDLIST_RELATIVE items = nullptr;
    const HRESULT parsed = desktop->ParseDisplayName(nullptr, nullptr, fullPath, nullptr, &items, nullptr);
    DWORD result = 0;
    if (FAILED(parsed)) {
        ::SetLastError(ErrorFromParseFailure(parsed));
    } else if (::SHGetPathFromIDListW(reinterpret_cast<PCIDLIST_ABSOLUTE>(items), longPath)) {
        result = CopyPathOut(longPath, buffer, bufferLength);
    } else if (longPath[0] != L'\0') {
        ::SetLastError(ERROR_INVALID_DATA);
    }

    // The parsed item list belongs to the caller and came from the shell's allocator, so it goes
    // back there and not to the C heap. The allocator is released only after the Free.
    IMalloc* shellMalloc = nullptr;
    if (items != nullptr && SUCCEEDED(getMalloc(&shellMalloc))) {
        shellMalloc->Free(items);
        shellMalloc->Release();
    }
    desktop->Release();
    return result;
}

BOOL WINAPI EmulateQueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR name, PDWORD size)
{
    // Only the Win32 form of the path can be produced, so a request for another form through flags
    // is refused.
    if (flags != 0 || name == nullptr || size == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A null module asks for the file of the process itself. The size counts characters, on the
    // way in and out.
    const DWORD length = ::GetModuleFileNameExW(process, nullptr, name, *size);
    // A length that fills the whole buffer counts as cut off: with a size of 10, at most 9
    // characters are accepted. For 0 the error of the inner call is kept.
    if (length == 0 || length >= *size) {
        ::SetLastError(length == 0 ? ::GetLastError() : ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    *size = length;
    return TRUE;
}

BOOL WINAPI EmulateInitiateSystemShutdownExW(LPWSTR machineName, LPWSTR message, DWORD timeout,
                                             BOOL forceAppsClosed, BOOL rebootAfterShutdown, DWORD)
{
    return ::InitiateSystemShutdownW(machineName, message, timeout, forceAppsClosed, rebootAfterShutdown);
}

namespace {

// Ends a chain of canonical names that runs in a circle, such as a to b to a; LookUpHost itself
// only notices a name that leads to itself.
constexpr int kMaxLookups = 16;

// Port and address are expected in network byte order. The zeroed memory leaves ai_next and
// ai_canonname null, which ends the list and lets the entry be freed at any stage.
ADDRINFOA* NewEntry(int socketType, int protocol, u_short port, u_long address)
{
    auto* entry = static_cast<ADDRINFOA*>(std::calloc(1, sizeof(ADDRINFOA)));
    auto* socketAddress = static_cast<sockaddr_in*>(std::calloc(1, sizeof(sockaddr_in)));
    if (entry == nullptr || socketAddress == nullptr) {
        // One of the two may have been allocated; free accepts null for the other.
        std::free(entry);
        std::free(socketAddress);
        return nullptr;
    }
    socketAddress->sin_family = AF_INET;
    socketAddress->sin_port = port;
    socketAddress->sin_addr.s_addr = address;
    entry->ai_family = PF_INET;
    entry->ai_socktype = socketType;
    entry->ai_protocol = protocol;
    entry->ai_addrlen = sizeof(sockaddr_in);
    entry->ai_addr = reinterpret_cast<sockaddr*>(socketAddress);
    return entry;
}

// Copies the name, because gethostbyname and inet_ntoa return memory that Winsock owns and reuses.
bool SetCanonicalName(ADDRINFOA* entry, const char* name)
{
    const size_t size = std::strlen(name) + 1;
    entry->ai_canonname = static_cast<char*>(std::malloc(size));
    if (entry->ai_canonname == nullptr)
        return false;
    std::memcpy(entry->ai_canonname, name, size);
    return true;
}

// A dotted quad with exactly three dots; inet_addr alone also takes "1.2".
bool ParseDottedQuad(const char* text, u_long& address)
{
    int dots = 0;
    for (const char* c = text; *c != '\0'; ++c)
        dots += *c == '.';
    if (dots != 3)
        return false;
    address = ::inet_addr(text);
    return address != INADDR_NONE || std::strcmp(text, "255.255.255.255") == 0;
}

// Has to be called right after the failed lookup, before another Winsock call replaces the error.
int ErrorFromLookupFailure()
{
    switch (::WSAGetLastError()) {
    case WSATRY_AGAIN:
        return EAI_AGAIN;
    case WSANO_RECOVERY:
        return EAI_FAIL;
    default:
        return EAI_NONAME;
    }
}

// Resolves a host name, following canonical names that carry no address.
int LookUpHost(const char* name, int socketType, int protocol, u_short port, bool wantCanonicalName,
               ADDRINFOA** result)
{
    char current[NI_MAXHOST];
    lstrcpynA(current, name, NI_MAXHOST);
    for (int lookup = 0; lookup < kMaxLookups; ++lookup) {
        const hostent* host = ::gethostbyname(current);
        if (host == nullptr)
            return ErrorFromLookupFailure();
        if (host->h_addrtype == AF_INET && host->h_addr_list[0] != nullptr) {
            // Points to the link to fill next, first the caller's result and then each ai_next, so
            // the entries keep the order of the addresses. After a failure the entries made so far
            // hang from result, where EmulateGetAddrInfo frees them.
            ADDRINFOA** next = result;
            for (char** address = host->h_addr_list; *address != nullptr; ++address) {
                *next = NewEntry(socketType, protocol, port, reinterpret_cast<in_addr*>(*address)->s_addr);
                if (*next == nullptr)
                    return EAI_MEMORY;
                next = &(*next)->ai_next;
            }
            if (wantCanonicalName && host->h_name != nullptr && !SetCanonicalName(*result, host->h_name))
                return EAI_MEMORY;
            return 0;
        }
        if (host->h_name == nullptr || host->h_name[0] == '\0' || std::strcmp(host->h_name, current) == 0)
            return EAI_FAIL;
        // Copied before the next gethostbyname call, which may overwrite the host entry.
        lstrcpynA(current, host->h_name, NI_MAXHOST);
    }
    return EAI_FAIL;
}

// Puts a datagram twin with the UDP port behind every stream entry.
int AddDatagramTwins(u_short udpPort, ADDRINFOA* list)
{
    for (ADDRINFOA* entry = list; entry != nullptr; entry = entry->ai_next) {
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        ADDRINFOA* twin = NewEntry(SOCK_DGRAM, entry->ai_protocol, udpPort, address->sin_addr.s_addr);
        if (twin == nullptr)
            return EAI_MEMORY;
        twin->ai_next = entry->ai_next;
        entry->ai_next = twin;
        // Steps onto the twin, so the loop goes on with the next original: A, B becomes A, A', B,
        // B'.
        entry = twin;
    }
    return 0;
}

} // namespace

INT WSAAPI EmulateGetAddrInfo(PCSTR nodeName, PCSTR serviceName, const ADDRINFOA* hints, PADDRINFOA* result)
{
    if (result == nullptr)
        return EAI_FAIL;
    *result = nullptr;
    if (nodeName == nullptr && serviceName == nullptr)
        return EAI_NONAME;

    int flags = 0;
    int socketType = 0;
    int protocol = 0;
    if (hints != nullptr) {
        // The hints may carry only flags, family, socket type and protocol.
        if (hints->ai_addrlen != 0 || hints->ai_canonname != nullptr || hints->ai_addr != nullptr ||
            hints->ai_next != nullptr)
            return EAI_FAIL;
        flags = hints->ai_flags;
        if ((flags & AI_CANONNAME) != 0 && nodeName == nullptr)
            return EAI_BADFLAGS;
        if (hints->ai_family != PF_UNSPEC && hints->ai_family != PF_INET)
            return EAI_FAMILY;
        socketType = hints->ai_socktype;
        if (socketType < 0 || socketType > SOCK_RAW)
            return EAI_SOCKTYPE;
        protocol = hints->ai_protocol;
    }

    u_short port = 0;
    u_short tcpPort = 0;
    u_short udpPort = 0;
    bool twins = false;
    if (serviceName != nullptr) {
        char* end = nullptr;
        const unsigned long number = std::strtoul(serviceName, &end, 10);
        if (*end == '\0') {
            // The ports are kept in network byte order from here on, as getservbyname also returns
            // them: "80" is stored as 0x5000 on a little-endian machine.
            port = tcpPort = udpPort = ::htons(static_cast<u_short>(number));
            if (socketType == 0) {
                twins = true;
                socketType = SOCK_STREAM;
            }
        } else {
            if (socketType == 0 || socketType == SOCK_DGRAM) {
                if (const servent* service = ::getservbyname(serviceName, "udp"))
                    port = udpPort = service->s_port;
            }
            // Comes after the UDP lookup, so port ends as the TCP port when both exist, which fits
            // the stream entries chosen below.
            if (socketType == 0 || socketType == SOCK_STREAM) {
                if (const servent* service = ::getservbyname(serviceName, "tcp"))
                    port = tcpPort = service->s_port;
            }
            if (port == 0)
                return socketType != 0 ? EAI_SERVICE : EAI_NONAME;
            if (socketType == 0) {
                // A service known for both protocols gives stream entries with datagram twins; one
                // known only for UDP gives datagram entries alone.
                socketType = tcpPort != 0 ? SOCK_STREAM : SOCK_DGRAM;
                twins = tcpPort != 0 && udpPort != 0;
            }
        }
    }

    int error = 0;
    u_long address = 0;
    // Without a node name the address is the wildcard for a passive socket and the loopback
    // address otherwise.
    if (nodeName == nullptr || ParseDottedQuad(nodeName, address)) {
        if (nodeName == nullptr)
            address = ::htonl((flags & AI_PASSIVE) != 0 ? INADDR_ANY : INADDR_LOOPBACK);
        *result = NewEntry(socketType, protocol, port, address);
        if (*result == nullptr)
            error = EAI_MEMORY;
        else if (nodeName != nullptr && (flags & AI_CANONNAME) != 0) {
            in_addr literal;
            literal.s_addr = address;
            if (!SetCanonicalName(*result, ::inet_ntoa(literal)))
                error = EAI_MEMORY;
        }
    } else if ((flags & AI_NUMERICHOST) != 0) {
        error = EAI_NONAME;
    } else {
        error = LookUpHost(nodeName, socketType, protocol, port, (flags & AI_CANONNAME) != 0, result);
    }

    if (error == 0 && twins)
        error = AddDatagramTwins(udpPort, *result);
    // The one place that cleans up after a failed lookup or twin, so the caller gets either a
    // whole list or null.
    if (error != 0) {
        EmulateFreeAddrInfo(*result);
        *result = nullptr;
    }
    return error;
}

VOID WSAAPI EmulateFreeAddrInfo(PADDRINFOA list)
{
    while (list != nullptr) {
        // Read before the entry is freed. A null list skips the loop.
        ADDRINFOA* next = list->ai_next;
        std::free(list->ai_canonname);
        std::free(list->ai_addr);
        std::free(list);
        list = next;
    }
}

} // namespace platform
