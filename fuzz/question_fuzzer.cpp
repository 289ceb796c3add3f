// The question decoder: a body fed in the input's own pieces must decode exactly as fed whole,
// with whole members read in place exactly as a byte at a time (status, message and error), and
// a body that readCommonQuestion reads to the question decoded; the texts it keeps are valid
// UTF-8 (which kLongCell relies on), and those no answer reads are not kept. The body is also
// decoded under a cap on texts small enough for short inputs to reach: it may then fail only for
// the cap, or keep a cell longer than the cap as kLongCell.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>

#include "bot/question.h"
#include "bot/utf8.h"
#include "fuzz/pieces.h"

namespace {

using Status = bot::QuestionDecoder::Status;

constexpr std::size_t kSmallCap = 12;

auto fieldsOf(const bot::QuestionMessage& m) {
  const bot::Plate& b = m.Board;
  return std::tie(m.GameID, m.Action, m.Game, m.Players, m.You, m.PlayerIndex, b.Cell00, b.Cell01,
                  b.Cell02, b.Cell10, b.Cell11, b.Cell12, b.Cell20, b.Cell21, b.Cell22);
}

std::array<const std::string*, 9> cellsOf(const bot::QuestionMessage& m) {
  const bot::Plate& b = m.Board;
  return {&b.Cell00, &b.Cell01, &b.Cell02, &b.Cell10, &b.Cell11,
          &b.Cell12, &b.Cell20, &b.Cell21, &b.Cell22};
}

bool validUtf8(std::string_view s) {
  bot::utf8::Sequence sequence;
  bool inside = false;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (inside) {
      const bot::utf8::Step step = sequence.next(c);
      if (step == bot::utf8::Step::kInvalid) return false;
      inside = step == bot::utf8::Step::kMore;
    } else if (c >= 0x80) {
      if (!sequence.begin(c)) return false;
      inside = true;
    }
  }
  return !inside;
}

void checkTexts(const bot::QuestionMessage& m) {
  fuzz::require(m.GameID.empty() && m.Game.empty(), "texts that no answer reads are not kept");
  fuzz::require(validUtf8(m.Action) && validUtf8(m.You), "kept texts are valid UTF-8");
  for (const std::string* cell : cellsOf(m)) {
    fuzz::require(validUtf8(*cell) || *cell == bot::kLongCell, "kept cells are valid UTF-8");
  }
}

// Feeds the input's pieces, then ends the body; checks that a final status never changes.
Status decodeInPieces(const fuzz::Pieces& input, bot::QuestionDecoder& decoder) {
  Status last = Status::kNeedMore;
  input.forEach([&](std::string_view piece) {
    const Status now = decoder.feed(piece);
    fuzz::require(last == Status::kNeedMore || now == last, "a final status never changes");
    last = now;
    return true;
  });
  return decoder.finish();
}

// `small` decoded the body under kSmallCap, `full` under the usual cap.
void checkSmallCap(const bot::QuestionDecoder& small, const bot::QuestionDecoder& full) {
  const std::string capError =
      "the texts of the question exceed " + std::to_string(kSmallCap) + " bytes";
  if (small.status() == Status::kFailed) {
    fuzz::require(small.error() == capError ||
                      (full.status() == Status::kFailed && full.error() == small.error()),
                  "a smaller cap changes nothing but failures for the cap");
    return;
  }
  fuzz::require(full.status() == Status::kDone, "what decodes under a small cap decodes");
  const bot::QuestionMessage &s = small.message(), &f = full.message();
  fuzz::require(s.Action == f.Action && s.You == f.You && s.Players == f.Players &&
                    s.PlayerIndex == f.PlayerIndex,
                "a smaller cap keeps the same action, you and integers");
  std::size_t kept = s.Action.size() + s.You.size();
  const auto smallCells = cellsOf(s), fullCells = cellsOf(f);
  for (std::size_t i = 0; i < smallCells.size(); ++i) {
    const std::string &sc = *smallCells[i], &fc = *fullCells[i];
    kept += sc.size();
    fuzz::require(sc == fc || (sc == bot::kLongCell && fc.size() > kSmallCap),
                  "a cell is kept whole, or as kLongCell when longer than the cap");
  }
  fuzz::require(kept <= kSmallCap, "the kept texts stay within the cap");
}

// Whether the question read in place is the decoded one.
bool sameAsView(const bot::QuestionMessage& m, const bot::QuestionView& v) {
  const auto cells = cellsOf(m);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (*cells[i] != v.Cells[i]) return false;
  }
  return m.Action == v.Action && m.You == v.You && m.Players == v.Players &&
         m.PlayerIndex == v.PlayerIndex;
}

// Decodes the payload whole under `maxTexts`, first with whole members read in place, then a
// byte at a time only; the two must agree in every respect, and where readCommonQuestion reads
// the body, it must read the decoded question. Returns the status.
Status decodeBothWays(const fuzz::Pieces& input, std::size_t maxTexts,
                      bot::QuestionDecoder& inPlace) {
  inPlace.feed(input.payload());
  const Status status = inPlace.finish();
  bot::QuestionDecoder bytewise(maxTexts, bot::QuestionDecoder::Reading::kByteAtATime);
  bytewise.feed(input.payload());
  fuzz::require(bytewise.finish() == status, "both readings give the same status");
  fuzz::require(fieldsOf(bytewise.message()) == fieldsOf(inPlace.message()),
                "both readings give the same message");
  fuzz::require(bytewise.error() == inPlace.error(), "both readings give the same error");
  bot::QuestionView view;
  if (bot::readCommonQuestion(input.payload(), maxTexts, view)) {
    fuzz::require(status == Status::kDone && sameAsView(bytewise.message(), view),
                  "a question read whole in place is the one decoded");
  }
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Pieces input(data, size);
  bot::QuestionDecoder whole;
  const Status status = decodeBothWays(input, bot::kMaxQuestionTexts, whole);

  bot::QuestionDecoder cut;
  fuzz::require(decodeInPieces(input, cut) == status, "the status does not depend on the pieces");
  fuzz::require(status != Status::kNeedMore, "finish() always decides");
  if (status == Status::kDone) {
    fuzz::require(fieldsOf(cut.message()) == fieldsOf(whole.message()),
                  "the message does not depend on the pieces");
    checkTexts(whole.message());
  } else {
    fuzz::require(cut.error() == whole.error(), "the error does not depend on the pieces");
    fuzz::require(!whole.error().empty(), "a failure says why");
  }

  bot::QuestionDecoder smallWhole(kSmallCap), smallCut(kSmallCap);
  const Status smallStatus = decodeBothWays(input, kSmallCap, smallWhole);
  fuzz::require(decodeInPieces(input, smallCut) == smallStatus,
                "under a small cap too, the status does not depend on the pieces");
  if (smallStatus == Status::kDone) {
    fuzz::require(fieldsOf(smallCut.message()) == fieldsOf(smallWhole.message()),
                  "under a small cap too, the message does not depend on the pieces");
    checkTexts(smallWhole.message());
  } else {
    fuzz::require(smallCut.error() == smallWhole.error(),
                  "under a small cap too, the error does not depend on the pieces");
  }
  checkSmallCap(smallWhole, whole);
  return 0;
}
