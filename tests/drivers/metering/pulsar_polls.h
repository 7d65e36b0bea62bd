// The requests of the first two polls of the Pulsar concentrator 12345678
// with values and clock wanted, as the tests of the driver see them on the
// line.
#pragma once

#include <string>
#include <vector>

// The requests of a first poll of meter 12345678 (request numbers 0 .. 10)
// and of its second poll (11 .. 20).
inline const std::vector<std::string> kFirstPoll = {
    "12 34 56 78 03 02 46 00 01 85 67",           // model
    "12 34 56 78 0A 0C 05 00 00 00 DB EF",        // parameter 5: version
    "12 34 56 78 01 0E FF FF 00 00 01 00 78 D1",  // channels 0 .. 15
    "12 34 56 78 0A 0C 0A 00 02 00 D9 9B",        // module 0
    "12 34 56 78 0A 0C 0B 00 03 00 D9 F7",        //
    "12 34 56 78 0A 0C 0C 00 04 00 DA B3",        //
    "12 34 56 78 0A 0C 0D 00 05 00 DA DF",        //
    "12 34 56 78 0A 0C 0E 00 06 00 DA 6B",        //
    "12 34 56 78 0A 0C 0F 00 07 00 DA 07",        //
    "12 34 56 78 0A 0C 10 00 08 00 D8 23",        //
    "12 34 56 78 0A 0C 11 00 09 00 D8 4F",        // module 7
    "12 34 56 78 04 0A 0A 00 3E B3",              // clock
};
inline const std::vector<std::string> kSecondPoll = {
    "12 34 56 78 01 0E FF FF 00 00 0B 00 7E 71", "12 34 56 78 0A 0C 0A 00 0C 00 DD FB",
    "12 34 56 78 0A 0C 0B 00 0D 00 DD 97",       "12 34 56 78 0A 0C 0C 00 0E 00 DC 13",
    "12 34 56 78 0A 0C 0D 00 0F 00 DC 7F",       "12 34 56 78 0A 0C 0E 00 10 00 D4 0B",
    "12 34 56 78 0A 0C 0F 00 11 00 D4 67",       "12 34 56 78 0A 0C 10 00 12 00 D3 43",
    "12 34 56 78 0A 0C 11 00 13 00 D3 2F",       "12 34 56 78 04 0A 14 00 37 13",
};
