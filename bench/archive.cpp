// Archive records into PostgreSQL as the polling threads write them: 1 and 4
// polling lines, each a device list of 50 archive devices back-filling an
// hour archive of 8 values per record through the real archive reader and
// the line's one TARCDataBase, pass after pass (TKelvaThread::Cycle, at most
// ARCPRIORITY records per device and pass). Every record must be stored
// exactly once. Reports the data rows stored per second and the polling
// threads' CPU time per record (target < 1 ms).
//
// Run through bench/archive, which starts the test server and measures psql
// on the same table around each run; the environment gives:
//   KELVA_TEST_PG               the libpq connection text of the test database
//   KELVA_BENCH_ARCHIVE_HOURS   records per device (default 24)
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/polling/kelva_thread.h"
#include "core/support/time_helpers.h"
#include "framework/archive/archive_device.h"
#include "platform/rtl/datetime.h"
#include "services/arc_database.h"
#include "services/db/pg_connection.h"

namespace {

constexpr int kDevices = 50;
constexpr int kValues = 8;

double EnvNumber(const char* Name, double Default) {
  const char* v = std::getenv(Name);
  return v && *v ? std::atof(v) : Default;
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// An instrument whose hour archive begins Hours + 1 hours before the present
// hour (the reader stores Hours or Hours + 1 of its records, by the minute
// of the hour), 8 values a record; always due for a poll, no bus exchange.
class TBenchMeter : public TArchiveDevice {
 public:
  TBenchMeter(std::string AID, int32_t Hours) : TArchiveDevice(nullptr, 1, 1), FID(std::move(AID)) {
    UseArchives = true;
    SetPeriod(1e-12);
    FFirst = MsToDateTime(DateTimeToMs(TruncToHour(Now())) - static_cast<int64_t>(Hours + 1) * 3600000);
    CreateReaders(1);
  }
  TArchiveIdentity GetArchiveIdentity(int32_t) override {
    TArchiveIdentity id;
    id.DevID = FID;
    id.TypeSet = 1u << atHour;
    id.DevClassID = 1;
    id.TypeName = "BENCH";
    id.SerNum = "000001";
    id.Version = "1.0";
    id.HDevNumber = 0;
    id.Attrs.Add(10, "syst_bench");
    return id;
  }
  bool HasArchive(int32_t) override { return true; }
  bool GetDateTimeFirstRecord(int32_t, int32_t, TDateTime& Start) override {
    Start = FFirst;
    return true;
  }
  TDateTime GetDeviceClock(int32_t) override { return Now(); }
  bool GetArchiveRecord(int32_t, int32_t, TDateTime, TARCRecord& Rec) override {
    for (int32_t p = 1; p <= kValues; ++p) Rec.Add(MakeArcFieldDouble(p, 1000.0 + p * 1.25));
    ++Given;
    return true;
  }
  bool FindArchiveChannel() override { return false; }

  int64_t Given = 0;

 private:
  std::string FID;
  TDateTime FFirst = 0;
};

// One polling line: its list, its archive database and the thread object
// whose cycle the benchmark runs (the thread itself is never started).
struct TBenchLine {
  TBenchLine(const std::string& Conn, const std::string& Prefix, int32_t Hours) {
    auto list = std::make_unique<TKelvaDeviceList>(nullptr, 1);
    for (int d = 1; d <= kDevices; ++d) {
      auto meter = std::make_unique<TBenchMeter>(Prefix + std::to_string(d), Hours);
      Meters.push_back(meter.get());
      list->Add(std::move(meter));
    }
    list->SetArchiveDB(std::make_unique<TARCDataBase>(Conn, 2, 30, 30));
    Thread = std::make_unique<TKelvaThread>(1, std::move(list));
  }
  int64_t Given() const {
    int64_t n = 0;
    for (const TBenchMeter* m : Meters) n += m->Given;
    return n;
  }
  // Passes until one hands out no record; the thread's CPU seconds.
  double Run() {
    const double cpu0 = ThreadCpuSeconds();
    for (int pass = 0; pass < 1000000; ++pass) {
      const int64_t before = Given();
      Thread->Cycle();
      if (Given() == before) break;
    }
    return ThreadCpuSeconds() - cpu0;
  }

  std::vector<TBenchMeter*> Meters;
  std::unique_ptr<TKelvaThread> Thread;
};

int64_t CountRows(TPQDBConnection& Admin, const std::string& Sql, const std::string& Prefix) {
  Admin.Open(Sql, {Prefix + "%"});
  const int64_t n = Admin.Eof() ? -1 : Admin.Fields(0).AsInteger();
  Admin.Close();
  return n;
}

void ArchiveRecords(benchmark::State& state) {
  const char* pg = std::getenv("KELVA_TEST_PG");
  if (!pg || !*pg) return state.SkipWithError("KELVA_TEST_PG is not set: run bench/archive");
  const std::string conn = std::string(pg) + " user=arc48";
  const int lines = static_cast<int>(state.range(0));
  const int32_t hours = static_cast<int32_t>(EnvNumber("KELVA_BENCH_ARCHIVE_HOURS", 24));
  static int run = 0;
  double rowsPerS = 0, cpuPerRecord = 0;
  for (auto _ : state) {
    const std::string prefix = "BENCH_p" + std::to_string(getpid()) + "r" + std::to_string(++run) + "l";
    std::vector<std::unique_ptr<TBenchLine>> set;
    for (int l = 1; l <= lines; ++l)
      set.push_back(std::make_unique<TBenchLine>(conn, prefix + std::to_string(l) + "d", hours));
    std::vector<double> cpu(static_cast<size_t>(lines));
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int l = 0; l < lines; ++l)
      threads.emplace_back([&, l] { cpu[static_cast<size_t>(l)] = set[static_cast<size_t>(l)]->Run(); });
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(seconds);

    TPQDBConnection admin(pg, 30, 30);
    admin.Connect();
    const int64_t rows = CountRows(admin, "SELECT count(*)::integer FROM arc48.data WHERE devid LIKE ?", prefix);
    const int64_t records = CountRows(admin, "SELECT count(*)::integer FROM arc48.archrecs WHERE devid LIKE ?", prefix);
    admin.Disconnect();
    // Every record handed out is stored once (no write failed), with all its values.
    int64_t given = 0;
    for (const auto& l : set) given += l->Given();
    if (records != given || rows != given * kValues || records < static_cast<int64_t>(lines) * kDevices * hours)
      return state.SkipWithError(("stored " + std::to_string(records) + " records and " + std::to_string(rows) +
                                  " rows of " + std::to_string(given) + " records read")
                                     .c_str());
    double cpuSum = 0;
    for (double c : cpu) cpuSum += c;
    rowsPerS = static_cast<double>(rows) / seconds;
    cpuPerRecord = cpuSum * 1000.0 / static_cast<double>(records);
  }
  state.counters["rows_per_s"] = rowsPerS;
  state.counters["cpu_ms_per_record"] = cpuPerRecord;
  state.counters["target_cpu_ms"] = 1;
}

BENCHMARK(ArchiveRecords)->Arg(1)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
