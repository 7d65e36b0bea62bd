/*
 * Holds the value counts of the channel data types and the table of constants offered to the
 * script. Both are fixed tables that nothing changes, so the two functions may be called from any
 * thread.
 */
#include "core/channels/device_types.h"

#include <syslog.h>

namespace {
// Value counts of the types 1 .. 26 (index 0 unused).
constexpr int32_t kValCount[27] = {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 6, 1,
                                   1, 3, 1, 1, 1, 2, 1, 1, 1, 1, 5, 1, 1};

constexpr TScriptConstant kConstants[] = {
    {"stOk", stOk},
    {"stTempOff", stTempOff},
    {"stOff", stOff},
    {"stError", stError},
    {"stFailure", stFailure},
    {"stWrong", stWrong},
    {"stNotConnected", stNotConnected},
    {"dtBit", dtBit},
    {"dtByte", dtByte},
    {"dtShort", dtShort},
    {"dtInt", dtInt},
    {"dtLong", dtLong},
    {"dtFloat", dtFloat},
    {"dtString", dtString},
    {"dtWord", dtWord},
    {"dtDouble", dtDouble},
    {"dtTemperature", dtTemperature},
    {"dtKD", dtKD},
    {"dtOD", dtOD},
    {"dtDD", dtDD},
    {"dtFase", dtFase},
    {"dtGD", dtGD},
    {"dtPump", dtPump},
    {"dtCooler", dtCooler},
    {"dtFan", dtFan},
    {"dtKey", dtKey},
    {"dtLift", dtLift},
    {"dtTYB", dtTYB},
    {"dtLocalOhr", dtLocalOhr},
    {"dtQual", dtQual},
    {"dtVORNEK", dtVORNEK},
    {"dtHEQL", dtHEQL},
    {"dtQUP", dtQUP},
    {"dtYAV", dtYAV},
    {"LOG_EMERG", LOG_EMERG},
    {"LOG_ALERT", LOG_ALERT},
    {"LOG_CRIT", LOG_CRIT},
    {"LOG_ERR", LOG_ERR},
    {"LOG_WARNING", LOG_WARNING},
    {"LOG_NOTICE", LOG_NOTICE},
    {"LOG_INFO", LOG_INFO},
    {"LOG_DEBUG", LOG_DEBUG},
};
}  // namespace

// The range test comes before the lookup, so a negative or unknown code gives 0 and an index check
// against it refuses every index. For example 12 (dtOD) gives 6 and 27 gives 0.
int32_t ValCount(int32_t DType) { return (DType >= 1 && DType <= 26) ? kValCount[DType] : 0; }

// The span points into the static table, so it stays valid for the whole run.
std::span<const TScriptConstant> ScriptConstants() { return kConstants; }
