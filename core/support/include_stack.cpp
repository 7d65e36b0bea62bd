/*
 * Reads nested files as one line stream. Push puts a file on top, ReadLn takes lines from the top
 * and drops finished files first, and failures are left in ErrorText instead of being raised, so
 * callers test it after each step.
 */
#include "core/support/include_stack.h"

TFileItem::TFileItem(const std::string& AFileName) : FileName(AFileName) {
  try {
    Stream = std::make_unique<TTextStream>(FileName, TTextStreamMode::Read);
    Opened = true;
  } catch (const ENotRegularFile& e) {
    ErrorText = e.what();
    Refused = true;
  } catch (const ETooLargeFile& e) {
    ErrorText = e.what();
    Refused = true;
  } catch (const std::exception&) {
    ErrorText = "File " + FileName + " not found";
  }
}

void TFileItem::ReadLn(std::string& S, size_t MaxLength) {
  if (!Opened) {
    ErrorText = "File not opened";
    return;
  }
  try {
    Stream->ReadLn(S, MaxLength);
    LineNumber++;
    ErrorText.clear();
  } catch (const ELineTooLong&) {
    ErrorText = LineTooLongText(FileName, LineNumber + 1);
  } catch (const std::exception&) {
    ErrorText = "Error reading file " + FileName;
  }
}

bool TFileItem::Eof() { return !Opened || Stream->Eof(); }

void TFileStack::Push(const std::string& FileName) {
  if (Count() >= MaxDepth) {
    ErrorText = "The depth is exceeded";
    return;
  }
  auto item = std::make_unique<TFileItem>(FileName);
  ErrorText = item->ErrorText;
  Refused = item->Refused;
  // An unopened file counts as ended, so failed and empty files are both dropped here; ErrorText
  // tells them apart.
  if (!item->Eof()) FItems.push_back(std::move(item));
}

// Finished files go at the next read, not right after their last line, so CurrentLine and
// CurrentFileName still describe that line.
void TFileStack::ReadLn(std::string& S, size_t MaxLength) {
  while (!FItems.empty() && FItems.back()->Eof()) FItems.pop_back();
  if (FItems.empty()) {
    ErrorText = "Nothing to read";
    return;
  }
  TFileItem& top = *FItems.back();
  top.ReadLn(S, MaxLength);
  ErrorText = top.ErrorText;
}

bool TFileStack::Eof() {
  // A finished top may cover an including file that still has lines.
  for (auto& item : FItems)
    if (!item->Eof()) return false;
  return true;
}

int32_t TFileStack::CurrentLine() const { return FItems.empty() ? 0 : FItems.back()->LineNumber; }

std::string TFileStack::CurrentFileName() const { return FItems.empty() ? std::string() : FItems.back()->FileName; }
