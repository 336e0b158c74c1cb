/*
 * Writes a successful image reply as chunked server-sent events; result is spliced into the JSON
 * unescaped, so it must hold no quotes, backslashes or control characters.
 */
#include "ai/testing/image_stream_answer.h"

#include <string>

namespace velumi::ai::testing {

void answer_image(velumi::testing::FakeResponse& r, std::string_view result) {
  r.send_head(200, {{"Content-Type", "text/event-stream"}, {"Transfer-Encoding", "chunked"}});
  r.write_event(R"({"type":"response.created"})");
  r.write_event(R"({"type":"response.output_item.done","item":{"type":"image_generation_call","result":")" +
                std::string(result) + "\"}}");
  r.write_event("[DONE]");
  r.end_chunks();
}

}  // namespace velumi::ai::testing
