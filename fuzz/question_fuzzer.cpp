// The question decoder: a body fed in the input's own pieces must decode exactly as fed whole;
// the texts it keeps are valid UTF-8 (which kLongCell relies on) and those no answer reads are
// not kept.
#include <string_view>
#include <tuple>

#include "bot/question.h"
#include "bot/utf8.h"
#include "fuzz/pieces.h"

namespace {

using Status = bot::QuestionDecoder::Status;

auto fieldsOf(const bot::QuestionMessage& m) {
  const bot::Plate& b = m.Board;
  return std::tie(m.GameID, m.Action, m.Game, m.Players, m.You, m.PlayerIndex, b.Cell00, b.Cell01,
                  b.Cell02, b.Cell10, b.Cell11, b.Cell12, b.Cell20, b.Cell21, b.Cell22);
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
  const bot::Plate& b = m.Board;
  fuzz::require(validUtf8(m.Action) && validUtf8(m.You), "kept texts are valid UTF-8");
  for (const std::string* cell : {&b.Cell00, &b.Cell01, &b.Cell02, &b.Cell10, &b.Cell11, &b.Cell12,
                                  &b.Cell20, &b.Cell21, &b.Cell22}) {
    fuzz::require(validUtf8(*cell) || *cell == bot::kLongCell, "kept cells are valid UTF-8");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Pieces input(data, size);
  bot::QuestionDecoder whole;
  whole.feed(input.payload());
  const Status status = whole.finish();

  bot::QuestionDecoder cut;
  Status last = Status::kNeedMore;
  input.forEach([&](std::string_view piece) {
    const Status now = cut.feed(piece);
    fuzz::require(last == Status::kNeedMore || now == last, "a final status never changes");
    last = now;
    return true;
  });
  fuzz::require(cut.finish() == status, "the status does not depend on the pieces");
  fuzz::require(status != Status::kNeedMore, "finish() always decides");
  if (status == Status::kDone) {
    fuzz::require(fieldsOf(cut.message()) == fieldsOf(whole.message()),
                  "the message does not depend on the pieces");
    checkTexts(whole.message());
  } else {
    fuzz::require(cut.error() == whole.error(), "the error does not depend on the pieces");
    fuzz::require(!whole.error().empty(), "a failure says why");
  }
  return 0;
}
