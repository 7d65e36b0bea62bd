/*
 * Plays the instrument side of a serial line of heat computers, taking raw request bytes and
 * giving back framed answers. RequestEnd cuts one request out of the pending bytes, AddressOf
 * checks its CRC and names the instrument, and AnswerFor passes it to Read or Write and frames the
 * result. What a master selects stays in the instrument's session, so a read of values depends on
 * earlier writes: the data type first, then the date for an archive type, and the element list. A
 * factory at the end builds a line with two filled instruments.
 */
#include "sim/line/vkt7.h"

#include <cmath>
#include <cstring>

#include "platform/rtl/datetime.h"
#include "platform/rtl/format.h"
#include "sim/line/crc16.h"
#include "sim/models.h"

namespace {

constexpr uint16_t regSession = 0x3FFF, regValues = 0x3FFE, regType = 0x3FFD, regActive = 0x3FFC, regDate = 0x3FFB,
                   regVersion = 0x3FF9, regClock = 0x3FF6;
// Exception codes: function not supported, register not supported, bad
// data or no such record.
constexpr int exFunction = 1, exRegister = 2, exData = 3;

// The elements whose properties are the decimal-point positions, in order.
// The index of a tag (sim/tags.h): the data type times this, plus an
// archive record's time.
constexpr int64_t kTypeIndex = 10000000000000;

// Entry i names the element whose decimal point is Dots[i], so order and count must stay in step
// with Dots and with the loop in Read: Dots[4] is sent for element 62.
constexpr uint16_t kDotElements[18] = {57, 59, 60, 61, 62, 63, 64, 65, 66, 67, 69, 70, 71, 72, 73, 74, 75, 76};

// The sum runs from offset From to the end: 2 skips the FF FF that leads a request, 0 takes a
// whole answer. With the low byte first, the same CRC run over data and CRC together gives zero,
// which AddressOf relies on.
void AppendCrc(TSimBytes& F, size_t From) {
  const uint16_t crc = SimCrc16(F.data() + From, F.size() - From);
  F.push_back(static_cast<uint8_t>(crc & 0xFF));
  F.push_back(static_cast<uint8_t>(crc >> 8));
}

// The value bytes of an element of Length bytes.
void PutValue(TSimBytes& Out, double Raw, uint16_t Length, bool Float) {
  uint32_t u = 0;
  if (Float && Length == 4) {
    const float f = static_cast<float>(Raw);
    std::memcpy(&u, &f, 4);
  } else {
    // Going through a signed 64-bit integer keeps the two's complement bits of a negative number:
    // -5 in two bytes is sent as FB FF.
    u = static_cast<uint32_t>(static_cast<int64_t>(std::llround(Raw)));
  }
  for (uint16_t i = 0; i < Length; ++i) Out.push_back(i < 4 ? static_cast<uint8_t>(u >> (8 * i)) : 0);
}

// The length and kind of element E on a standard instrument.
TSimVKT7Meter::TElement StandardElement(uint16_t E) {
  TSimVKT7Meter::TElement el;
  el.Number = E;
  // Elements 22 .. 43 repeat 0 .. 21 for the second thermal system: 31 counts as 9 and gets 2
  // bytes. From 44 on the number stands for itself and meets none of the tests on k.
  const uint16_t k = E < 44 ? static_cast<uint16_t>(E % 22) : E;
  if (k <= 2 || k == 9 || k == 10 || k == 14 || k == 15 || k == 16) el.Length = 2;  // temperatures, pressures
  if ((k >= 19 && k <= 21) || E == 81) el.Float = true;
  if (E == 77 || E == 78 || E == 79 || E == 80) el.Length = 1;
  if (E == 82) el.Length = 2;
  return el;
}

}  // namespace

// ---- the instrument ----

TSimVKT7Meter TSimVKT7Meter::Standard(uint8_t Address, bool TV2) {
  TSimVKT7Meter m;
  m.Address = Address;
  m.Schema = {1, static_cast<uint8_t>(TV2 ? 2 : 0)};
  m.Dots.fill(2);
  // (a list answer holds 42 items at most: 21, 37, 38, 42 and 43 are left out)
  for (uint16_t e = 0; e < 21; ++e) m.Active.push_back(StandardElement(e));
  // With both systems the list has 21 + 18 + 3 = 42 elements, 252 bytes at six each. A 43rd would
  // make 258, more than the one-byte count of an answer can state.
  if (TV2)
    for (uint16_t e = 22; e < 42; ++e)
      if (e != 37 && e != 38) m.Active.push_back(StandardElement(e));
  m.Active.push_back(StandardElement(77));
  if (TV2) m.Active.push_back(StandardElement(78));
  m.Active.push_back(StandardElement(81));
  return m;
}

bool TSimVKT7Meter::IsActive(uint16_t Element) const {
  for (const TElement& e : Active)
    if (e.Number == Element) return true;
  return false;
}

void TSimVKT7Meter::Set(TValues& In, uint16_t Element, double Raw, uint8_t Quality) {
  // The list grows with each new element, so adding one to a full two-system instrument makes the
  // read of register 3FFCh end in exception 3.
  if (!IsActive(Element)) Active.push_back(StandardElement(Element));
  In[Element] = {Raw, Quality};
}

// ---- the line ----

int64_t TSimVKT7Line::Key(TDateTime T) { return DateTimeToMs(T); }

TSimBytes TSimVKT7Line::DateBytes(TDateTime T) {
  const TDateParts p = DecodeDateTime(T);
  return {static_cast<uint8_t>(p.Day), static_cast<uint8_t>(p.Month), static_cast<uint8_t>(p.Year - 2000),
          static_cast<uint8_t>(p.Hour)};
}

TSimBytes TSimVKT7Line::ReadFrame(uint8_t Address, uint16_t Reg) {
  TSimBytes f = {0xFF, 0xFF, Address, 0x03, static_cast<uint8_t>(Reg >> 8), static_cast<uint8_t>(Reg & 0xFF), 0, 0};
  AppendCrc(f, 2);
  return f;
}

// Count is given apart from Data because the two differ in a session start, which states CCh and
// carries four bytes.
TSimBytes TSimVKT7Line::WriteFrame(uint8_t Address, uint16_t Reg, uint8_t Count, const TSimBytes& Data) {
  TSimBytes f = SimFrame(
      {0xFF, 0xFF, Address, 0x10, static_cast<uint8_t>(Reg >> 8), static_cast<uint8_t>(Reg & 0xFF), 0, 0, Count}, Data);
  AppendCrc(f, 2);
  return f;
}

TSimBytes TSimVKT7Line::Frame(uint8_t Address, uint8_t Func, const TSimBytes& Body) {
  TSimBytes f = SimFrame({Address, Func}, Body);
  AppendCrc(f, 0);
  UnsealReadException(f);
  return f;
}

// Run after the CRC is in place. Flipping bits of both bytes makes sure they differ from the right
// CRC; a second run on the same bytes would bring it back.
void TSimVKT7Line::UnsealReadException(TSimBytes& F) {
  // a master does not look at the two bytes after the code: no CRC
  if (F.size() == 5 && F[1] == 0x83) {
    F[3] ^= 0x5A;
    F[4] ^= 0x5A;
  }
}

void TSimVKT7Line::Seal(TSimBytes& F, const TSimBytes& /*Request*/) const {
  if (F.size() < 4) return;
  // The old CRC is dropped and computed anew over the changed frame. A read exception then needs
  // its last two bytes spoiled again, as the fresh ones are a valid CRC.
  F.resize(F.size() - 2);
  AppendCrc(F, 0);
  UnsealReadException(F);
}

bool TSimVKT7Line::ApplyFault(const TSimFault& Fault, TSimBytes& F, const TSimBytes& /*Request*/) {
  if (Fault.Code == OtherAddress && F.size() >= 4) {
    ++F[0];
    return true;
  }
  // Eight bytes with function 10h is a write's confirmation; its exception answer has six and
  // function 90h, and is left alone. The low register byte moves: 3FFDh becomes 3FFEh.
  if (Fault.Code == OtherRegister && F.size() == 8 && F[1] == 0x10) {
    ++F[3];
    return true;
  }
  // Seven bytes is the least that has two data bytes to lose: address, function, count, two data
  // bytes and CRC. An answer with 4 data bytes shrinks from 9 bytes to 7 and its count from 4 to
  // 2. The CRC stays stale here; Seal renews it.
  if (Fault.Code != ShortData || F.size() < 7 || F[1] != 0x03) return false;
  F.erase(F.end() - 4, F.end() - 2);
  F[2] = static_cast<uint8_t>(F[2] - 2);
  return true;
}

TSimCut TSimVKT7Line::RequestEnd(const TSimBytes& P) {
  // Noise is given up one byte at a time, so a lead-in that starts at the very next byte is still
  // found.
  if (P[0] != 0xFF || (P.size() >= 2 && P[1] != 0xFF)) return TSimCut::Noise(1);
  if (P.size() < 4) return TSimCut::NeedMore();
  if (P[3] == 0x03) return P.size() < 10 ? TSimCut::NeedMore() : TSimCut::Request(10);
  if (P[3] != 0x10) return TSimCut::Noise(1);
  if (P.size() < 9) return TSimCut::NeedMore();
  const uint16_t reg = static_cast<uint16_t>(P[4] << 8 | P[5]);
  // At the session register the count CCh stands for four bytes, so a session start is 11 + 4 = 15
  // bytes long. Elsewhere the count is taken as it is: a data type write with 2 data bytes is 13
  // long.
  const size_t n = reg == regSession && P[8] == 0xCC ? 4 : P[8];
  return P.size() < 11 + n ? TSimCut::NeedMore() : TSimCut::Request(11 + n);
}

std::string TSimVKT7Line::Describe(const TSimBytes& R) {
  if (R.size() < 10) return "";
  return StrFmt("vkt7 %u %s %04X", static_cast<unsigned>(R[2]), R[3] == 0x03 ? "read" : "write",
                static_cast<unsigned>(R[4] << 8 | R[5]));
}

TSimBytes TSimVKT7Line::ErrorAnswer(const TSimBytes& R, int Code) {
  if (Addressed(R) == nullptr) return {};
  const uint8_t code = static_cast<uint8_t>(Code);
  return R[3] == 0x03 ? Frame(R[2], 0x83, {code}) : Frame(R[2], 0x90, {code, kUnlooked});
}

std::optional<uint8_t> TSimVKT7Line::AddressOf(const TSimBytes& R) {
  // The CRC is taken over everything after FF FF, the request's own CRC included, and is zero when
  // the request arrived intact.
  if (R.size() < 10 || SimCrc16(R.data() + 2, R.size() - 2) != 0) return std::nullopt;
  return R[2];
}

TSimBytes TSimVKT7Line::AnswerFor(TSimVKT7Meter& M, const TSimBytes& R) {
  const uint16_t reg = static_cast<uint16_t>(R[4] << 8 | R[5]);
  int code = 0;
  if (R[3] == 0x03) {
    const TSimBytes data = Read(M, reg, code);
    // The data length has to fit the one-byte count put in front of it, so the check must come
    // before the cast below.
    if (code == 0 && data.size() > 255) code = exData;  // more than one answer holds
    if (code > 0) return Frame(R[2], 0x83, {static_cast<uint8_t>(code)});
    TSimBytes body = SimFrame({static_cast<uint8_t>(data.size())}, data);
    return Frame(R[2], 0x03, body);
  }
  // The data lie between the nine header bytes and the two CRC bytes; Write judges them by their
  // real size and never sees the stated count.
  Write(M, reg, TSimBytes(R.begin() + 9, R.end() - 2), code);
  if (code > 0) return Frame(R[2], 0x90, {static_cast<uint8_t>(code), kUnlooked});
  // the register written, and a quantity a master does not look at
  return Frame(R[2], 0x10, {R[4], R[5], kUnlooked, static_cast<uint8_t>(~kUnlooked)});
}

const TSimVKT7Meter::TValues* TSimVKT7Line::Selected(TSimVKT7Meter& M) {
  const TSimVKT7Session& s = Session(M);
  if (!s.Dated) return nullptr;
  const std::map<int64_t, TSimVKT7Meter::TValues>* archive = nullptr;
  TDateTime t = s.Date;
  if (s.Type == TSimVKT7Meter::kHour) {
    archive = &M.Hours;
  } else {
    archive = s.Type == TSimVKT7Meter::kDay ? &M.Days : s.Type == TSimVKT7Meter::kTotals ? &M.Totals : nullptr;
    // Day and totals records are keyed by midnight, so the hour a master sends is cut off: 13:00
    // on a day finds that day's record. Hour records need the hour to match exactly.
    t = DateOf(t);
  }
  // The current and property types have no archive, so a date written under them is refused like a
  // date without a record.
  if (!archive) return nullptr;
  auto it = archive->find(Key(t));
  return it == archive->end() ? nullptr : &it->second;
}

void TSimVKT7Line::Write(TSimVKT7Meter& M, uint16_t Reg, const TSimBytes& D, int& Code) {
  TSimVKT7Session& s = Session(M);
  switch (Reg) {
    case regSession:
      // A session start puts everything back: current values, an empty list, no date.
      if (D == TSimBytes{0x80, 0x00, 0x00, 0x00}) {
        s = TSimVKT7Session();
        return;
      }
      // Checked before the old list is cleared, so a refused write leaves the earlier selection in
      // force. The element numbers themselves are not checked; Read copes with unknown ones.
      if (D.empty() || D.size() % 6 != 0) {
        Code = exData;
        return;
      }
      s.List.clear();
      for (size_t i = 0; i < D.size(); i += 6) {
        std::array<uint8_t, 6> item;
        std::copy_n(D.begin() + static_cast<std::ptrdiff_t>(i), 6, item.begin());
        s.List.push_back(item);
      }
      return;
    case regType: {
      // Data of the wrong length become FFFFh, which the test below refuses along with type 2.
      const uint16_t type = D.size() == 2 ? static_cast<uint16_t>(D[0] | D[1] << 8) : 0xFFFF;
      if (type != 0 && type != 1 && type != 3 && type != 4 && type != 5 && type != 6) {
        Code = exData;
        return;
      }
      s.Type = type;
      // A date belongs to the type it was checked under. After a change of type, an archive read
      // gets exception 3 until a date is written again.
      s.Dated = false;
      return;
    }
    case regDate: {
      TDateTime date, time;
      if (D.size() != 4 || !TryEncodeDate(2000 + D[2], D[1], D[0], date) || !TryEncodeTime(D[3], 0, 0, 0, time)) {
        Code = exData;
        return;
      }
      // Selected reads the date from the session, so it has to be stored before the lookup and is
      // withdrawn when no record turns up.
      s.Date = date + time;
      s.Dated = true;
      if (!Selected(M)) {
        s.Dated = false;
        Code = exData;  // no record for that date
      }
      return;
    }
    default: Code = exRegister;
  }
}

TSimBytes TSimVKT7Line::Read(TSimVKT7Meter& M, uint16_t Reg, int& Code) {
  TSimBytes out;
  switch (Reg) {
    case regValues: {
      const TSimVKT7Session& s = Session(M);
      const TSimVKT7Meter::TValues* values = nullptr;
      if (s.Type == TSimVKT7Meter::kCurrent) {
        values = &M.Current;
      } else if (s.Type == TSimVKT7Meter::kCurrentTotals) {
        values = &M.CurrentTotals;
      } else if (s.Type != TSimVKT7Meter::kProperties) {
        values = Selected(M);
        // This return must come before the loop, where a null values pointer means the properties
        // were asked for.
        if (!values) {
          Code = exData;
          return {};
        }
      }
      for (const auto& item : s.List) {
        const uint16_t e = static_cast<uint16_t>(item[0] | item[1] << 8);
        const uint16_t len = static_cast<uint16_t>(item[4] | item[5] << 8);
        // An element without a value is sent as zero with quality 0 instead of being skipped, so
        // the items after it stay where the master expects them.
        TSimVKT7Meter::TValue v{0, 0x00};
        if (!values) {
          for (size_t i = 0; i < 18; ++i)
            if (kDotElements[i] == e) v = {static_cast<double>(M.Dots[i]), 0xC0};
        } else if (auto it = values->find(e); it != values->end()) {
          v = it->second;
        }
        bool isFloat = false;
        for (const auto& a : M.Active)
          if (a.Number == e) isFloat = a.Float;
        // tagged: the values the instrument has of the elements 0 .. 76
        // and 81 (not the status elements 77 .. 80 nor 82), but in hour
        // records (a master sums them into the days the instrument has no
        // record of)
        if (Tagged() && values && s.Type != TSimVKT7Meter::kHour && len >= 2 && (e < 77 || e == 81) &&
            values->count(e) != 0) {
          // The type takes the digits above the time, which keeps equal dates of different types
          // apart while the time in ms is below that factor. Current totals, type 5, give
          // 50000000000000 with no time added.
          const int64_t index =
              s.Type * kTypeIndex + (values == &M.Current || values == &M.CurrentTotals ? 0 : Key(DateOf(s.Date)));
          v.Raw = isFloat && len == 4 ? TagReal(e, M.Address, 0, index)
                                      : static_cast<double>(Tag(e, M.Address, 0, len == 2 ? 4 : 7, index));
        }
        // The length is the one the master listed, not the one in Active. A raw 7150 listed with 2
        // bytes goes out as EE 1B, then C0 and 00.
        PutValue(out, v.Raw, len, isFloat);
        out.push_back(v.Quality);
        out.push_back(0x00);
      }
      return out;
    }
    case regActive:
      // The items have the layout that a write to register 3FFFh takes, so a master can send them
      // back as its list.
      for (const auto& a : M.Active)
        out.insert(out.end(), {static_cast<uint8_t>(a.Number & 0xFF), static_cast<uint8_t>(a.Number >> 8), 0x00, 0x00,
                               static_cast<uint8_t>(a.Length & 0xFF), static_cast<uint8_t>(a.Length >> 8)});
      return out;
    case regVersion:
      out.assign(M.VersionBlockSize, 0);
      // A shorter block carries the firmware version alone. In a full one the schema numbers are
      // doubled, 1 going out as 02h, and the serial is cut or padded with spaces to eight
      // characters.
      if (out.size() >= 16) {
        out[0] = M.Version;
        out[2] = static_cast<uint8_t>(M.Schema[0] << 1);
        out[4] = static_cast<uint8_t>(M.Schema[1] << 1);
        for (size_t i = 0; i < 8; ++i) out[5 + i] = i < M.Serial.size() ? static_cast<uint8_t>(M.Serial[i]) : ' ';
        out[14] = M.ReportDay;
        out[15] = M.Model;
      } else if (!out.empty()) {
        out[0] = M.Version;
      }
      return out;
    case regClock: {
      if (M.Version < 0x17) {
        Code = exFunction;
        return {};
      }
      const TDateTime now = ClockOf(M);
      TDateTime hour = M.BeginHour, day = M.BeginDay;
      // The map is ordered by time, so its first key is the oldest record. With no records the
      // archive is said to start at the present clock.
      if (hour == 0) hour = M.Hours.empty() ? now : MsToDateTime(M.Hours.begin()->first);
      if (day == 0) day = M.Days.empty() ? now : MsToDateTime(M.Days.begin()->first);
      for (TDateTime t : {hour, now, day}) {
        const TSimBytes b = DateBytes(t);
        out.insert(out.end(), b.begin(), b.end());
      }
      return out;
    }
    default: Code = exRegister; return {};
  }
}

namespace {

// A line of two VKT-7 heat computers at addresses 1 and 2 (the second with
// one thermal system only), their clocks on the host's, with running values,
// hour records of the last three days and day records of the last thirty
// days except yesterday's (built from its hour records).
std::unique_ptr<TSimPeer> MakeVKT7Line() {
  auto line = std::make_unique<TSimVKT7Line>();
  const TDateTime now = Now();
  const TDateTime today = static_cast<double>(static_cast<int64_t>(now));
  for (uint8_t address : {uint8_t{1}, uint8_t{2}}) {
    TSimVKT7Meter m = TSimVKT7Meter::Standard(address, address == 1);
    m.Serial = address == 1 ? "00012345" : "00012346";
    const int systems = address == 1 ? 2 : 1;
    for (int s = 0; s < systems; ++s) {
      const uint16_t o = static_cast<uint16_t>(22 * s);
      // Address 1 holds 7150 and address 2 holds 7250.
      m.Set(m.Current, o + 0, 7050 + 100 * address);  // t1, 70.50 C
      m.Set(m.Current, o + 1, 4520 + 100 * address);  // t2
      m.Set(m.Current, o + 9, 612);                   // p1
      m.Set(m.Current, o + 10, 405);                  // p2
      m.Set(m.CurrentTotals, o + 3, 123456 * address);
      m.Set(m.CurrentTotals, o + 4, 120000 * address);
      m.Set(m.CurrentTotals, o + 11, 98765);
    }
    for (int h = 72; h >= 1; --h) {
      // Cuts the time down to a whole hour: at 13:40, h = 1 gives 12:00. The small addend keeps a
      // product that lands just under a whole hour from falling to the hour before, where a date
      // write would not find the record.
      const TDateTime start = static_cast<double>(static_cast<int64_t>((now - h / 24.0) * 24.0 + 1e-6)) / 24.0;
      TSimVKT7Meter::TValues& r = m.Hours[TSimVKT7Line::Key(start)];
      for (int s = 0; s < systems; ++s) {
        const uint16_t o = static_cast<uint16_t>(22 * s);
        r[o + 0] = {7000.0 + h, 0xC0};
        r[o + 1] = {4500.0 + h, 0xC0};
        r[o + 3] = {100.0 + h, 0xC0};
        r[o + 4] = {95.0 + h, 0xC0};
        r[o + 11] = {12.0, 0xC0};
      }
      // Every fifth hour, counted back from now, has a different value in element 77.
      r[77] = {static_cast<double>(h % 5 == 0 ? 0x2A : 0x20), 0xC0};
    }
    // Stops at two days ago, so a date write for yesterday under the day type gets exception 3
    // while its hour records can be read.
    for (int d = 30; d >= 2; --d) {
      TSimVKT7Meter::TValues& r = m.Days[TSimVKT7Line::Key(today - d)];
      for (int s = 0; s < systems; ++s) {
        const uint16_t o = static_cast<uint16_t>(22 * s);
        r[o + 0] = {7000.0 + d, 0xC0};
        r[o + 1] = {4500.0 + d, 0xC0};
        r[o + 3] = {2400.0 + d, 0xC0};
        r[o + 4] = {2300.0 + d, 0xC0};
        r[o + 11] = {288.0, 0xC0};
      }
    }
    line->AddMeter(m);
  }
  return line;
}

}  // namespace

extern const TSimModelInfo SimVKT7Model = {
    "vkt7", TSimFrontKind::Tcp, MakeVKT7Line,
    "VKT-7 heat computers on one line (addresses 1 and 2), behind a converter box over TCP"};
