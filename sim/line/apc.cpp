/*
 * Answers single-character requests from a table of texts, gated by a smart-mode flag. Reply
 * handles the two mode letters itself and looks up the others, puts waiting alerts in front and
 * adds the line end; TaggedText can swap a value's digits for a tag. Two models are offered,
 * differing only in switches set on the same class.
 */
#include "sim/line/apc.h"

#include "sim/line/unexamined.h"
#include "sim/models.h"

TSimAPCUps::TSimAPCUps() {
  // 'Y' and 'R' are absent because Reply handles them before the lookup; a text given for them
  // through Set would not be used.
  FAnswers = {{'L', "229.8"}, {'N', "226.2"}, {'O', "229.8"}, {'P', "023.4"}, {'F', "50.00"}, {'B', "27.36"},
              {'C', "031.5"}, {'M', "233.4"}, {'f', "100.0"}, {'j', "0087:"}, {'Q', "08"}};
}

void TSimAPCUps::Set(char Letter, const std::string& Text) {
  auto g = Hold();
  FAnswers[Letter] = Text;
}

void TSimAPCUps::Unset(char Letter) {
  auto g = Hold();
  FAnswers.erase(Letter);
}

void TSimAPCUps::Alert(const std::string& Chars) {
  auto g = Hold();
  // Appending keeps alerts from several calls, in order, until an answer carries them.
  FAlerts += Chars;
}

bool TSimAPCUps::SendAlert(const std::string& Chars) { return Send(TSimBytes(Chars.begin(), Chars.end())); }

bool TSimAPCUps::SmartMode() const {
  auto g = Hold();
  return FSmart;
}

void TSimAPCUps::EndLinesWithCR() {
  auto g = Hold();
  FCROnly = true;
}

void TSimAPCUps::AnswerLeave(const std::string& Text) {
  auto g = Hold();
  // A flag of its own lets an empty Text still be answered, with just the line end.
  FLeaveAnswered = true;
  FLeave = Text;
}

std::string TSimAPCUps::Describe(const TSimBytes& Request) {
  if (Request.size() != 1) return "";
  return std::string("letter '") + static_cast<char>(Request[0]) + "'";
}

TSimBytes TSimAPCUps::Reply(const TSimBytes& Request) {
  if (Request.size() != 1) return {};
  const char letter = static_cast<char>(Request[0]);
  std::string text;
  if (letter == 'Y') {
    FSmart = true;
    text = "SM";
  } else if (!FSmart) {
    return {};
  } else if (letter == 'R') {
    // The mode ends whether or not an answer follows, so even a supply that says goodbye is in
    // simple mode afterwards.
    FSmart = false;
    if (!FLeaveAnswered) return {};
    text = FLeave;
  } else {
    auto it = FAnswers.find(letter);
    text = it == FAnswers.end() ? "NA" : TaggedText(letter, it->second);
  }
  // Requests that go unanswered return before this point, so their alerts wait for the next real
  // answer.
  text = FAlerts + text + "\r";
  FAlerts.clear();
  TSimBytes answer(text.begin(), text.end());
  // "SM" thus goes out as four bytes, or as three when lines end with CR alone.
  if (!FCROnly) answer.push_back(UnexaminedByte(Request));
  return answer;
}

std::string TSimAPCUps::TaggedText(char Letter, const std::string& Text) {
  // the status byte is a set of bits
  if (!Tagged() || Letter == 'Q') return Text;
  size_t digits = 0;
  for (char c : Text) digits += c >= '0' && c <= '9' ? 1 : 0;
  // Texts with too few or too many digits for a tag stay as they are; "229.8" counts four and
  // qualifies.
  if (digits < 3 || digits > 7) return Text;
  // the tag's digits in place of the value's, its point and ':' kept
  const std::string tag = std::to_string(Tag(Letter, 0, 0, static_cast<int>(digits)));
  // Only digits are overwritten, so the length and punctuation hold: a tag of 4071 turns "229.8"
  // into "407.1". The tag must have as many digits as were counted.
  std::string out = Text;
  size_t next = 0;
  for (char& c : out)
    if (c >= '0' && c <= '9') c = tag[next++];
  return out;
}

extern const TSimModelInfo SimAPCModel = {"apc", TSimFrontKind::Tcp, MakeSimModel<TSimAPCUps>,
                                          "APC power supply (smart protocol) behind a converter box over TCP"};

namespace {

std::unique_ptr<TSimPeer> MakeAPCWithCRLines() {
  auto ups = std::make_unique<TSimAPCUps>();
  ups->EndLinesWithCR();
  ups->AnswerLeave("BYE");
  return ups;
}

}  // namespace

extern const TSimModelInfo SimAPCCRModel = {
    "apc-cr", TSimFrontKind::Tcp, MakeAPCWithCRLines,
    "APC power supply ending its lines with CR alone and answering 'R' with BYE, behind a converter box over TCP"};
