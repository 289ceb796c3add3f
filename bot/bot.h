// The bot endpoint: decodes a game host's question and answers it.
//
// "init" is answered with the bot's name, "play-turn" with the bot's move, any other action with
// an error text; a body that does not decode fails the request, and the server then closes the
// connection without an answer. Every answer carries the cross-origin fields, so that pages of
// any origin may call the bot.
//
// Threads: both functions may run on any number of threads at once. Nothing mutable is shared
// between threads, and nothing of a request outlives it: a request's reader and question belong
// to it, and of a reader's memory each thread keeps one block for its next (bot.cpp).
#ifndef BOT_BOT_H_
#define BOT_BOT_H_

#include <memory>
#include <string>

#include "bot/question.h"
#include "server/http/http.h"

namespace bot {

// The handler of every path but the page's.
std::unique_ptr<server::BodyReader> parseQuery(const server::Request& r, server::Response& w);

// Appends the answer to a question that decoded to `out`: the body that parseQuery writes.
void appendAnswer(const QuestionMessage& question, std::string& out);

}  // namespace bot

#endif  // BOT_BOT_H_
