// chat_send and chat_cancel.
//
// chat_send answers null once the stream has ended, whatever its outcome: model failures reach
// the page only as one "error" event on onEvent. The stream itself waits on the blocking pool.

#include "ollama/chat_commands.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "app/chats.hpp"
#include "ollama/streaming.hpp"

namespace mv::ollama {

namespace {

using namespace mv::app;

Later<void> chat_send(std::shared_ptr<AppState> state, std::shared_ptr<StreamingState> streaming, AppHandle& app,
                      std::string chat_id, std::string model, std::vector<ChatMessage> messages, ChatOptions options,
                      ChannelPtr on_event) {
  return app.runtime().on_blocking([state = std::move(state), streaming = std::move(streaming),
                                    chat_id = std::move(chat_id), model = std::move(model),
                                    messages = std::move(messages), options, on_event = std::move(on_event)] {
    std::string text;  // reused: an event's text is written into the same buffer each time
    const EmitFn post = [&on_event, &text](const StreamEvent& e) {
      try {
        text.clear();
        e.append_json(text);
        on_event->send_written(text);
      } catch (...) {
        // A page that went away does not stop the stream: its figures are still recorded.
      }
    };
    chat_stream(*state, streaming.get(), "chat", chat_id, model, messages, options, post);
  });
}

void chat_cancel(AppState& state, const std::string& chat_id) { state.cancel_by_key(chat_id); }

}  // namespace

void register_chat_commands(CommandTable& table) {
  table.async("chat_send", chat_send, state<AppState>(), state<StreamingState>(), app_handle(),
              arg<std::string>("chatId"), arg<std::string>("model"), arg<std::vector<ChatMessage>>("messages"),
              arg<ChatOptions>("options"), channel("onEvent"));
  table.sync("chat_cancel", chat_cancel, state<AppState>(), arg<std::string>("chatId"));
}

}  // namespace mv::ollama
