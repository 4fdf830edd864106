#pragma once
// Catalogue tools for servers built without an engine or a citation runtime
// (the transport tests), whose real handlers would need them.
#include <string_view>

#include <gtest/gtest.h>

#include "velmora_daemon/mcp/router.hpp"
#include "velmora_daemon/mcp/tools/tool_errors.hpp"

namespace velmora::daemon::mcp::testing {

// Answers as the engine does for work it does not do: -32603
// "not implemented: <tool>", data {"kind":"engine_internal"}.
template <class Args>
ToolOutcome not_implemented(const CallContext& ctx, Args) {
  return std::unexpected(engine_error_to_mcp(engine::EngineError::not_implemented(ctx.tool_name)));
}

// Gives the catalogue tool `name` in `router` a handler that decodes its
// record `Args` as the real one does, then answers not_implemented.
template <class Args>
void stub_tool(ToolRouter& router, std::string_view name) {
  const Route* real = router.find(name);
  ASSERT_NE(real, nullptr) << name;
  Route stub = *real;
  stub.handler = &decoded<Args, &not_implemented<Args>>;
  router.add_route(std::move(stub));
}

}  // namespace velmora::daemon::mcp::testing
