// Status files under /var/kelva/ (dout.xml, dout<n>.xml, cout.xml), the
// System V semaphore set that guards them, their writers' rewrite rule, the
// reader used by the HTTP server and the cout.xml document. The device status
// document and its value texts are in services/status_dout.h, the texts every
// status document shares in services/status_xml.h.
//
// Index 0 of the set guards cout.xml, index n the file of polling line n.
// Writers never wait (a taken semaphore means a reader is at work: the write
// is skipped and tried again at the next call); readers wait, but only for
// StatusReadWaitMs. Every semaphore operation is undone by the kernel when
// the process ends, so a viewer stopped with Ctrl-C never leaves a file locked.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/rtl/clock.h"

// ---------------------------------------------------------------- semaphores

// The key of the set: ftok of the status-file directory "/var/kelva" with
// project identifier 1; under a KELVA_ROOT, a hash of the whole directory
// path. The daemon and the viewer process find the same set through it; a
// KELVA_ROOT of its own gives every test and every parallel daemon a set of
// its own. -1 when the directory is missing.
key_t StatusIPCKey();

// The id of the set the daemon created; -1 when there is none. Writers lock
// through it; the program entry sets it after CreateSemaphores.
extern std::atomic<int> StatusSemaphores;

// How long a reader waits for a semaphore before it gives up.
constexpr int StatusReadWaitMs = 5000;

// Creates the set with Count semaphores, all free (value 1); an old set under
// the same key is removed first. Returns the id or -1.
int CreateSemaphores(int Count);
// The id of the existing set, or -1.
int OpenSemaphores();
// Removes the set (nothing for -1).
void RemoveSemaphores(int Id);
// Number of semaphores in the set, or -1 when it cannot be examined.
int SemaphoreCount(int Id);
// Takes semaphore Index. Id -1: true at once (no set, nothing to lock).
// Without Wait the call never blocks; with Wait it tries again in short
// steps for at most WaitMs, never queueing in the kernel (see
// TStatusReadLock). On false errno tells why (EAGAIN: taken, or the wait ran
// out).
bool LockSemaphore(int Id, int Index, bool Wait, int WaitMs = StatusReadWaitMs);
// Releases semaphore Index (nothing for -1).
void UnlockSemaphore(int Id, int Index);
// The message for a LockSemaphore that returned false with errno Err.
std::string LockFailureText(int Index, int Err);

// ---------------------------------------------------------------- file names

constexpr int StatusKindDevices = 4;  // dout files
constexpr int StatusKindLink = 5;     // cout.xml (any kind but 4)

// "/var/kelva/dout.xml" for Line 0, else "/var/kelva/dout<Line>.xml", through SystemPath.
std::string DOutFileName(int Line);
// "/var/kelva/cout.xml" through SystemPath.
std::string COutFileName();

// Removes the device status files a configuration of Lines polling lines does
// not write, left over from another one: dout.xml when it gives KELVACOUNT
// (HasLineCount), else dout1.xml .. dout8.xml; dout<n>.xml above Lines. The
// daemon calls it before it creates the semaphore set, so readers never take
// such a file for the running configuration's.
void RemoveOtherStatusFiles(bool HasLineCount, int Lines);

// ---------------------------------------------------------------- file times and texts

// The file's access time (st_atime) in seconds since 1970, 0 when the file
// cannot be examined.
uint32_t FileAccessTime(const std::string& FileName);
// The same in nanoseconds since 1970.
int64_t FileAccessTimeNs(const std::string& FileName);
// A duration in days as a whole number of its largest fitting unit:
// "59 sec", "1 minute[s]", "2 hour[s]", "1 day[s]".
std::string DurationText(TDateTime Duration);

// ---------------------------------------------------------------- documents

// Appends `<?xml version="1.0"?><dout dnr="Code"/>` (kind 4) or the same with
// `cout` (other kinds), without a line end.
void WriteEmptyStatus(int Kind, std::string& Out, int Code);

// Copies a status file into Out for the HTTP server. Kind 4: N = 0 is
// dout.xml under semaphore 1, N >= 1 dout<N>.xml under semaphore N; other
// kinds: cout.xml under semaphore N. When the file cannot be given, Out gets
// the empty document instead, with the code 1 (no such file, or no such
// polling line in the running configuration), 2 (no semaphore set: the daemon
// does not run) or 3 (any other failure, logged).
void WriteStatToStream(int Kind, std::string& Out, int N, int WaitMs = StatusReadWaitMs);
// The same for answers sent straight from the file: a file of more than
// ReadUpTo bytes is opened under its semaphore and its descriptor returned
// (the caller closes it) with its size in Size; otherwise Out gets what
// WriteStatToStream gives and the result is -1. The writers replace a status
// file by renaming a new one over it, so the descriptor keeps the content
// the file had while the semaphore was held.
int OpenStatFile(int Kind, std::string& Out, int N, size_t ReadUpTo, size_t& Size, int WaitMs = StatusReadWaitMs);

// Holds a taken semaphore and releases it at the end of the scope.
class TSemaphoreHold {
 public:
  TSemaphoreHold(int Id, int Index) : FId(Id), FIndex(Index) {}
  ~TSemaphoreHold() { UnlockSemaphore(FId, FIndex); }
  TSemaphoreHold(const TSemaphoreHold&) = delete;
  TSemaphoreHold& operator=(const TSemaphoreHold&) = delete;

 private:
  int FId, FIndex;
};

// A reader's hold of semaphore Index: taken by the constructor, which waits
// at most WaitMs and raises Exception (LockFailureText) when it cannot take
// it, released by the destructor. The readers of one process line up for a
// file in the process, and only the first takes the semaphore, without
// joining the kernel's queue: a waiter queued there is handed the semaphore
// at every release, so while readers kept coming a writer, who never waits,
// would find it taken every time and the file would never be rewritten.
class TStatusReadLock {
 public:
  TStatusReadLock(int Id, int Index, int WaitMs);
  ~TStatusReadLock();
  TStatusReadLock(const TStatusReadLock&) = delete;
  TStatusReadLock& operator=(const TStatusReadLock&) = delete;

 private:
  struct TTurn;
  // The line of the file with semaphore Index.
  static TTurn& TurnOf(int Index);
  // Lets the next reader of this process take its turn.
  void PassTurn();
  TTurn& FTurn;
  int FId, FIndex;
};

// Reads a whole file into Data. False when it cannot be opened; raises
// Exception on a read error.
bool ReadWholeFile(const std::string& FileName, std::string& Data);
// Reads the rest of an open file into Data; raises Exception naming FileName
// on a read error.
void ReadDescriptor(int Fd, const std::string& FileName, std::string& Data);

// ---------------------------------------------------------------- writers

// What a writer keeps about its file between calls.
struct TStatusFileState {
  uint8_t Counter = 0;  // write attempts that passed the rewrite rule; `state` is Counter mod 4
  // Access time (ns since 1970) the last write gave the file (ReplaceFile);
  // 0: never written. Nanoseconds, not seconds: a read in the same second
  // as the write moves it too, and on a relatime mount only that first read
  // does.
  int64_t AccessTime = 0;
  TDateTime WriteTime = 0;  // time taken at the start of the last write
};

// The rewrite rule shared by the writers. With T := Now: nothing happens when
// the file was written before, has not been read since (its access time is
// the recorded one) and less than 10 minutes passed. Otherwise the counter
// moves on, the semaphore Index of StatusSemaphores is taken without waiting
// (taken by a reader: nothing more), Build (T, counter) makes the document,
// which replaces the file in one step (temporary file and rename), and the
// access time the new file was given before the rename and T are recorded. A failure is logged as "can't write '<What>'
// file:<message>" at priority 3 and nothing is recorded. True when written.
bool RewriteStatusFile(TStatusFileState& State, const std::string& FileName, int Index, const char* What,
                       const std::function<std::string(TDateTime T, uint8_t Counter)>& Build);

struct TVQClientStatus;  // the upstream link's status record (services/vq_client.h)

// The cout.xml document for the time T and the counter.
std::string BuildCOutDocument(const TVQClientStatus& Link, TDateTime T, uint8_t Counter);
// Writes cout.xml under semaphore 0 by the rewrite rule.
bool WriteCOut(TStatusFileState& State, const TVQClientStatus& Link);
