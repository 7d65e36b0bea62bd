// The names a device list's script sees (script_bindings.cpp has the whole
// list) and the conversions between channel values and script values.
#pragma once

#include <cstdint>

#include "platform/rtl/variant.h"
#include "platform/script/script.h"

class TDeviceList;
struct TChannel;

// Registers the names a script of the list sees; their handlers work on List.
void RegisterScriptNames(TDeviceList& List, TScript& Script);

// Value number I of a channel as a script value (0 when the type or the
// index has none), and the reverse (nothing stored then). A variant that
// does not convert raises.
Variant ChannelValueToVariant(const TChannel* Channel, int32_t I);
void VariantToChannelValue(TChannel* Channel, int32_t I, const Variant& V);
