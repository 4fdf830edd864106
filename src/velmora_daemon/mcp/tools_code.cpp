// The code-index and retrieval-index tools live in code_tools.cpp.
#include "velmora_daemon/mcp/handlers.hpp"
