#pragma once
// SHA-256 (FIPS 180-4) of its own: Windows 2000 offers no provider for it,
// and the program needs no DLL beyond those every supported Windows has.
#include <cstddef>
#include <cstdint>
#include <string>

class Sha256 {
public:
    static constexpr size_t kDigestSize = 32;

    Sha256();
    void Update(const void* data, size_t size);
    // The digest as 64 lower-case hex digits; the object is spent afterwards.
    std::wstring FinishAsHex();

private:
    void Compress(const uint8_t* block);

    uint32_t state[8];
    uint8_t pending[64];
    size_t pendingSize = 0;
    uint64_t totalBytes = 0;
};
