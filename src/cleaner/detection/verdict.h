#pragma once
// What detection concludes: its result codes, and the values it names.
#include <cstdint>
#include <string>

enum DetectionResult : int32_t {
    ThreatFound = 0,
    ThreatNotFound = 1,
    ForcedClean = 2,
    DetectionFailed = 3,
};

// One value of an autostart key: its name and its data read as text.
struct FoundValue {
    std::wstring name;
    std::wstring data;
};
