/*
 * Lets writers replace the XML status files while HTTP readers copy them, with one System V
 * semaphore per file between the two sides. A write goes through RewriteStatusFile, which decides
 * whether the file is due, tries the semaphore once and swaps in the built document. A read goes
 * through OpenStatFile, which finds the set, waits its turn in TStatusReadLock and then yields the
 * text, an open descriptor or a small document with an error code. Both sides start from
 * StatusSemaphores, but only a reader falls back to looking the set up by key, so the set must be
 * created and its id stored before writers can exclude readers.
 */
#include "services/status_files.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <pugixml.hpp>
#include <thread>

#include "core/support/logger.h"
#include "core/support/replace_file.h"
#include "core/upstream/upstream.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/paths.h"
#include "services/status_xml.h"
#include "services/vq_client.h"

std::atomic<int> StatusSemaphores{-1};

namespace {

// The caller defines semun for semctl (Linux leaves it to the program).
union TSemArg {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

}  // namespace

// ---------------------------------------------------------------- semaphores

key_t StatusIPCKey() {
  const std::string dir = SystemPath("/var/kelva");
  if (dir == "/var/kelva") return ftok(dir.c_str(), 1);
  // Under a root of its own (tests, a second daemon on one machine) the key
  // comes from the whole path: ftok keeps only 16 bits of the inode, and two
  // temporary roots could meet on one set.
  struct stat st;
  // The stat result serves only as an existence test, so that a missing directory gives -1 here
  // just as ftok does above.
  if (stat(dir.c_str(), &st) != 0) return static_cast<key_t>(-1);
  uint32_t h = 2166136261u;
  for (unsigned char c : dir) h = (h ^ c) * 16777619u;
  // A hash of 0 becomes 0x01000000 and one of 0xFFFFFFFF becomes 0x7FFFFFFF.
  h = (h & 0x7FFFFFFFu) | 0x01000000u;  // never IPC_PRIVATE (0) and never -1
  return static_cast<key_t>(h);
}

int OpenSemaphores() {
  key_t key = StatusIPCKey();
  if (key == static_cast<key_t>(-1)) return -1;
  // A count of 0 without IPC_CREAT matches a set of whatever size and never makes one.
  return semget(key, 0, 0666);
}

int CreateSemaphores(int Count) {
  key_t key = StatusIPCKey();
  if (key == static_cast<key_t>(-1) || Count <= 0) return -1;
  // IPC_EXCL makes an existing set an error instead of a silent reuse, which could keep a wrong
  // size or semaphores still taken.
  int id = semget(key, Count, IPC_CREAT | IPC_EXCL | 0666);
  if (id < 0) {
    int old = OpenSemaphores();
    if (old < 0) return -1;
    RemoveSemaphores(old);
    id = semget(key, Count, IPC_CREAT | IPC_EXCL | 0666);
    if (id < 0) return -1;
  }
  // Linux starts new semaphores at 0, which reads as taken, so until this loop reaches an index a
  // try on it fails with EAGAIN.
  for (int i = 0; i < Count; ++i) {
    TSemArg arg;
    arg.val = 1;
    semctl(id, i, SETVAL, arg);
  }
  return id;
}

void RemoveSemaphores(int Id) {
  if (Id != -1) semctl(Id, 0, IPC_RMID);
}

int SemaphoreCount(int Id) {
  if (Id < 0) return -1;
  struct semid_ds ds {};
  TSemArg arg;
  arg.buf = &ds;
  if (semctl(Id, 0, IPC_STAT, arg) < 0) return -1;
  return static_cast<int>(ds.sem_nsems);
}

bool LockSemaphore(int Id, int Index, bool Wait, int WaitMs) {
  if (Id == -1) return true;
  // sem_num has 16 bits: without this test 65536 would wrap to 0 and take the semaphore of
  // cout.xml.
  if (Index < 0 || Index > 0xFFFF) {
    errno = EFBIG;
    return false;
  }
  struct sembuf op {};
  op.sem_num = static_cast<unsigned short>(Index);
  op.sem_op = -1;
  op.sem_flg = SEM_UNDO | IPC_NOWAIT;
  if (!Wait) return semop(Id, &op, 1) == 0;
  // The wait is real time (a semaphore knows no fake clock): tries that do
  // not wait, with a pause between them that grows from 50 us to 2 ms.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
  std::chrono::microseconds step(50);
  for (;;) {
    if (semop(Id, &op, 1) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return false;
    // The deadline is looked at only after a failed try, so even a WaitMs of 0 gets one attempt.
    // The pauses run 50, 100, 200 us and so on up to 2000, each cut to the time left.
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      errno = EAGAIN;
      return false;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, left));
    step = std::min(step * 2, std::chrono::microseconds(2000));
  }
}

void UnlockSemaphore(int Id, int Index) {
  if (Id == -1 || Index < 0 || Index > 0xFFFF) return;
  struct sembuf op {};
  op.sem_num = static_cast<unsigned short>(Index);
  op.sem_op = 1;
  // SEM_UNDO here cancels the adjustment recorded by the take. Without it the kernel would add 1
  // again when the process ends, leaving the value at 2 and letting two holders in.
  op.sem_flg = SEM_UNDO | IPC_NOWAIT;
  semop(Id, &op, 1);
}

// The line of this process's readers of one file: Busy while one of them
// holds or takes the semaphore.
struct TStatusReadLock::TTurn {
  std::mutex Lock;
  std::condition_variable Free;
  // Read and changed only under Lock; Free is signalled after it turns false.
  bool Busy = false;
};

// Indexes 16 apart, such as 3 and 19, share a turn, which only makes their readers wait for each
// other. The cast keeps the remainder of a negative index within the array.
TStatusReadLock::TTurn& TStatusReadLock::TurnOf(int Index) {
  static TTurn turns[16];
  return turns[static_cast<unsigned>(Index) % 16];
}

// One deadline covers both waits: of 5000 ms, 3000 spent in line leave 2000 for the semaphore. The
// mutex is let go before the semaphore is tried, so the readers behind can still time out on their
// own deadlines.
TStatusReadLock::TStatusReadLock(int Id, int Index, int WaitMs) : FTurn(TurnOf(Index)), FId(Id), FIndex(Index) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
  {
    std::unique_lock<std::mutex> g(FTurn.Lock);
    if (!FTurn.Free.wait_until(g, deadline, [this] { return !FTurn.Busy; }))
      throw Exception(LockFailureText(Index, EAGAIN));
    FTurn.Busy = true;
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (!LockSemaphore(Id, Index, true, static_cast<int>(std::max<int64_t>(left.count(), 0)))) {
    // errno is saved before PassTurn can change it. The turn must be passed by hand because the
    // destructor does not run when a constructor throws; otherwise Busy would stay true and block
    // later readers of this turn.
    int err = errno;
    PassTurn();
    throw Exception(LockFailureText(Index, err));
  }
}

TStatusReadLock::~TStatusReadLock() {
  // The semaphore goes first, so the next reader in line does not start by finding it still held
  // by this one.
  UnlockSemaphore(FId, FIndex);
  PassTurn();
}

void TStatusReadLock::PassTurn() {
  {
    std::lock_guard<std::mutex> g(FTurn.Lock);
    FTurn.Busy = false;
  }
  FTurn.Free.notify_one();
}

std::string LockFailureText(int Index, int Err) {
  std::string s = "can't lock semaphore " + std::to_string(Index) + ": ";
  return s + (Err == EAGAIN ? std::string("timeout expired") : ErrnoText(Err));
}

// ---------------------------------------------------------------- file names

std::string DOutFileName(int Line) {
  if (Line == 0) return SystemPath("/var/kelva/dout.xml");
  return SystemPath("/var/kelva/dout" + std::to_string(Line) + ".xml");
}

std::string COutFileName() { return SystemPath("/var/kelva/cout.xml"); }

// With HasLineCount and 3 lines, dout.xml and dout4.xml upward go; without it, dout1.xml upward. A
// file that does not exist is no error, as the result of remove is ignored.
void RemoveOtherStatusFiles(bool HasLineCount, int Lines) {
  if (HasLineCount) std::remove(DOutFileName(0).c_str());
  for (int n = HasLineCount ? Lines + 1 : 1; n <= VQ_MAX_LINES; ++n) std::remove(DOutFileName(n).c_str());
}

// ---------------------------------------------------------------- text helpers

uint32_t FileAccessTime(const std::string& FileName) {
  struct stat st;
  if (stat(FileName.c_str(), &st) != 0) return 0;
  return static_cast<uint32_t>(st.st_atime);
}

int64_t FileAccessTimeNs(const std::string& FileName) {
  struct stat st;
  if (stat(FileName.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_atim.tv_sec) * 1000000000 + st.st_atim.tv_nsec;
}

std::string DurationText(TDateTime Duration) {
  // Whole milliseconds first, so 60 s never comes out as 59.999... s.
  int64_t ms = std::llround(Duration * 86400000.0);
  int64_t a = ms < 0 ? -ms : ms;
  if (a < 60000) return std::to_string(ms / 1000) + " sec";
  if (a < 3600000) return std::to_string(ms / 60000) + " minute[s]";
  if (a < 86400000) return std::to_string(ms / 3600000) + " hour[s]";
  return std::to_string(ms / 86400000) + " day[s]";
}

// ---------------------------------------------------------------- documents

void WriteEmptyStatus(int Kind, std::string& Out, int Code) {
  Out += Kind == StatusKindDevices ? "<?xml version=\"1.0\"?><dout dnr=\"" : "<?xml version=\"1.0\"?><cout dnr=\"";
  Out += std::to_string(Code);
  Out += "\"/>";
}

void ReadDescriptor(int Fd, const std::string& FileName, std::string& Data) {
  // Read straight into the string, sized by the file (a file that grows
  // meanwhile is read to its end all the same).
  struct stat st {};
  // The spare byte lets the end be seen without growing: a file of 100 bytes gets 101, the first
  // read fills 100 and the second returns 0.
  size_t room = fstat(Fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 8192;
  Data.resize(room);
  size_t got = 0;
  for (;;) {
    // A full buffer must grow before the read, since asking for 0 bytes returns 0 and would pass
    // for the end of the file.
    if (got == Data.size()) Data.resize(Data.size() * 2);
    ssize_t n = read(Fd, Data.data() + got, Data.size() - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int err = errno;
      Data.clear();
      throw Exception("can't read '" + FileName + "': " + ErrnoText(err));
    }
  }
  Data.resize(got);
}

bool ReadWholeFile(const std::string& FileName, std::string& Data) {
  int fd = open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  try {
    ReadDescriptor(fd, FileName, Data);
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
  return true;
}

int OpenStatFile(int Kind, std::string& Out, int N, size_t ReadUpTo, size_t& Size, int WaitMs) {
  std::string fileName;
  int index;
  if (Kind == StatusKindDevices) {
    fileName = DOutFileName(N < 0 ? 0 : N);
    index = N == 0 ? 1 : N;
  } else {
    fileName = COutFileName();
    index = N;
  }
  // In the daemon the set is its own; a reader of its own (the viewer)
  // finds it by its key.
  int id = StatusSemaphores.load();
  if (id < 0) id = OpenSemaphores();
  // Counting also proves that the set still exists: an id whose set was removed gives -1 and so
  // code 2.
  int count = id < 0 ? -1 : SemaphoreCount(id);
  if (count < 0) {
    WriteEmptyStatus(Kind, Out, 2);
    return -1;
  }
  // The set has one semaphore per polling line of the running configuration
  // (and one for the link): a file beyond it is left over from an older one.
  if (index < 0 || index >= count) {
    WriteEmptyStatus(Kind, Out, 1);
    return -1;
  }
  std::string data;
  std::string failure;
  // Declared outside the try so that the descriptor is still closed when ReadDescriptor throws.
  int fd = -1;
  try {
    // The hold ends with the try block, on the returns inside it too, so logging and filling Out
    // happen with the semaphore free.
    TStatusReadLock hold(id, index, WaitMs);
    fd = open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      WriteEmptyStatus(Kind, Out, 1);
      return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<uint64_t>(st.st_size) > ReadUpTo) {
      Size = static_cast<size_t>(st.st_size);
      // The descriptor now belongs to the caller, and this return bypasses the close below.
      return fd;
    }
    ReadDescriptor(fd, fileName, data);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (fd >= 0) close(fd);
  if (!failure.empty()) {
    Log(LOG_ERR, "WriteStatToStream():" + failure);
    WriteEmptyStatus(Kind, Out, 3);
    return -1;
  }
  // Text already in Out is kept and the file added behind it; an empty Out takes the buffer
  // without a copy.
  if (Out.empty())
    Out = std::move(data);
  else
    Out += data;
  return -1;
}

void WriteStatToStream(int Kind, std::string& Out, int N, int WaitMs) {
  size_t size = 0;
  // No file size exceeds SIZE_MAX, so a descriptor is never returned and the result can be
  // dropped.
  OpenStatFile(Kind, Out, N, SIZE_MAX, size, WaitMs);
}

// ---------------------------------------------------------------- writers

bool RewriteStatusFile(TStatusFileState& State, const std::string& FileName, int Index, const char* What,
                       const std::function<std::string(TDateTime T, uint8_t Counter)>& Build) {
  TDateTime t = Now();
  // 1.0 / 144 of a day is 10 minutes. A deleted file has access time 0, which differs from the
  // recorded one, so it is written again at once; fabs makes a clock set back by 10 minutes or
  // more count as due too.
  if (State.AccessTime != 0 && FileAccessTimeNs(FileName) == State.AccessTime &&
      std::fabs(t - State.WriteTime) < 1.0 / 144)
    return false;
  // Counted before the lock, so a skipped or failed attempt moves it as well. The wrap from 255 to
  // 0 keeps Counter mod 4 in step, going from 3 to 0.
  State.Counter = static_cast<uint8_t>(State.Counter + 1);
  int id = StatusSemaphores.load();
  if (!LockSemaphore(id, Index, false)) return false;
  TSemaphoreHold hold(id, Index);
  try {
    // The access time is recorded from the new file before it takes the
    // file's place, so that a reader who comes at once is never counted in.
    int64_t unread = 0;
    // Build runs with the semaphore held, and its exceptions are caught here like those of the
    // replacement. State is touched only after both succeed, so a failed write stays due.
    ReplaceFile(FileName, Build(t, State.Counter), &unread);
    State.AccessTime = unread;
    State.WriteTime = t;
    return true;
  } catch (const std::exception& e) {
    Log(LOG_ERR, std::string("can't write '") + What + "' file:" + e.what());
  } catch (...) {
    Log(LOG_ERR, std::string("unknown exception on write '") + What + " ' file");
  }
  return false;
}

std::string BuildCOutDocument(const TVQClientStatus& Link, TDateTime T, uint8_t Counter) {
  TStatusXml x("cout", "0");
  pugi::xml_node root = x.Root();
  TStatusXml::AddText(root, "now", StatusTimeText(T));
  TStatusXml::AddText(root, "state", std::to_string(Counter % 4));
  pugi::xml_node c = root.append_child("connect");
  TStatusXml::AddAttr(c, "conn", TStatusXml::BoolText(Link.Connected));
  TStatusXml::AddAttr(c, "logged", TStatusXml::BoolText(Link.LoggedIn));
  // LoginTime is used only while logged in; otherwise the attribute is left out.
  if (Link.LoggedIn) TStatusXml::AddAttr(c, "duration", DurationText(T - Link.LoginTime));
  pugi::xml_node s = root.append_child("stat");
  TStatusXml::AddAttr(s, "lost", Link.Lost);
  TStatusXml::AddAttr(s, "check", Link.Checks);
  TStatusXml::AddAttr(s, "send", Link.BytesSent);
  TStatusXml::AddAttr(s, "recv", Link.BytesReceived);
  TStatusXml::AddAttr(s, "error", Link.Errors);
  if (Link.StructsSent > 0) TStatusXml::AddText(root, "cstruct", std::to_string(Link.StructsSent));
  return x.Save();
}

bool WriteCOut(TStatusFileState& State, const TVQClientStatus& Link) {
  // Capturing Link by reference is enough, because Build is called before RewriteStatusFile
  // returns and is not kept.
  return RewriteStatusFile(State, COutFileName(), 0, "cout",
                           [&](TDateTime T, uint8_t Counter) { return BuildCOutDocument(Link, T, Counter); });
}
