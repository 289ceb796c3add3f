// The cost of one question on the request path, without sockets: decoding the body, building the
// answer, and the whole HTTP exchange through a Session. Each is printed against copying the
// request's bytes once, measured in the same run.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/ratio.h"
#include "bot/arena.h"
#include "bot/bot.h"
#include "bot/question.h"
#include "server/http/session.h"

namespace {

// The bot plays O here, so the grid has 2 at 0-0 and 2-2, 1 at 1-1, and 0 for the six cells left
// out.
const std::string kPlayTurn =
    R"({"game-id":"5f1c","action":"play-turn","game":"tictactoe","players":2,)"
    R"("board":{"0-0":"X","1-1":"O","2-2":"X"},"you":"O","player-index":1})";

std::string request(const std::string& body) {
  return "POST / HTTP/1.1\r\nHost: bot\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

void BM_CopyRequest(benchmark::State& state) {
  const std::string bytes = request(kPlayTurn);
  for (auto _ : state) {
    // The reference includes an allocation and its release, as the request is too long for a
    // string's inline buffer.
    std::string copy = bytes;
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_CopyRequest);

void BM_DecodePlayTurn(benchmark::State& state) {
  for (auto _ : state) {
    // A decoder takes one question: once done, feed returns its status without reading on. So each
    // iteration needs a new one, and its making is timed too.
    bot::QuestionDecoder decoder;
    benchmark::DoNotOptimize(decoder.feed(kPlayTurn));
    benchmark::DoNotOptimize(decoder.message().Board.Cell22.data());
  }
}
BENCHMARK(BM_DecodePlayTurn);

void BM_AnswerPlayTurn(benchmark::State& state) {
  bot::QuestionDecoder decoder;
  decoder.feed(kPlayTurn);
  const bot::QuestionMessage& question = decoder.message();
  std::string answer;
  for (auto _ : state) {
    // appendAnswer adds to what is there, so without this the text would grow with each iteration.
    answer.clear();
    bot::appendAnswer(question, answer);
    benchmark::DoNotOptimize(answer.data());
  }
}
BENCHMARK(BM_AnswerPlayTurn);

const server::Route kRoutes[] = {{"/arena", bot::arena}, {"/", bot::parseQuery}};

void sessionExchange(benchmark::State& state, const std::string& body) {
  const std::string bytes = request(body);
  // Made once, outside the loop, so the time is that of a further request on the same session,
  // without the cost of setting one up.
  server::Session session(kRoutes, "127.0.0.1:40000");
  std::string out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(session.receive(bytes, out));
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_SessionPlayTurn(benchmark::State& state) { sessionExchange(state, kPlayTurn); }
BENCHMARK(BM_SessionPlayTurn);

void BM_SessionInit(benchmark::State& state) { sessionExchange(state, R"({"action":"init"})"); }
BENCHMARK(BM_SessionInit);

}  // namespace

int main(int argc, char** argv) {
  // Called after the benchmarks have run. The names must match the registered ones exactly: a pair
  // with either time absent, as when a filter leaves out BM_CopyRequest, prints nothing.
  return bench::runWithRatios(argc, argv, [](const bench::RatioReporter& r) {
    r.printRatio("BM_DecodePlayTurn", "BM_CopyRequest");
    r.printRatio("BM_AnswerPlayTurn", "BM_CopyRequest");
    r.printRatio("BM_SessionPlayTurn", "BM_CopyRequest");
    r.printRatio("BM_SessionInit", "BM_CopyRequest");
  });
}
