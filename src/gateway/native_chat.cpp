#include "gateway/native_chat.hpp"

#include <utility>

#include "gateway/proxy.hpp"

namespace lumivane::gateway::native_chat {

namespace asio = boost::asio;

asio::awaitable<web::Response> ollama_stream(state::SharedState state, chat::ChatRequest chat) {
  return proxy::proxy_openai_stream(std::move(state), std::move(chat.route), std::move(chat.body), std::move(chat.ctx));
}

asio::awaitable<web::Response> lmstudio_stream(state::SharedState state, chat::ChatRequest chat) {
  return proxy::proxy_openai_stream(std::move(state), std::move(chat.route), std::move(chat.body), std::move(chat.ctx));
}

asio::awaitable<web::Response> ollama_collect(state::SharedState state, chat::ChatRequest chat) {
  return proxy::proxy_forced_stream(std::move(state), std::move(chat.route), std::move(chat.body), std::move(chat.ctx));
}

asio::awaitable<web::Response> lmstudio_collect(state::SharedState state, chat::ChatRequest chat) {
  return proxy::proxy_forced_stream(std::move(state), std::move(chat.route), std::move(chat.body), std::move(chat.ctx));
}

}  // namespace lumivane::gateway::native_chat
