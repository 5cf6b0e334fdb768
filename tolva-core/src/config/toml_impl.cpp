// toml++ is compiled into the executable rather than loaded as a shared object (every start of
// every MCP server paid for its relocations): its implementation is built here, once, and every
// other file sees its declarations only (TOML_HEADER_ONLY=0, set by tolva-core's build).
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
