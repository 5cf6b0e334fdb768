/* Stand-ins for the grammars' entry points in a build made without grammars/node_modules. */
#include <stddef.h>

typedef struct TSLanguage TSLanguage;

const TSLanguage *tree_sitter_go(void) { return NULL; }
const TSLanguage *tree_sitter_python(void) { return NULL; }
const TSLanguage *tree_sitter_javascript(void) { return NULL; }
const TSLanguage *tree_sitter_typescript(void) { return NULL; }
const TSLanguage *tree_sitter_tsx(void) { return NULL; }
const TSLanguage *tree_sitter_rust(void) { return NULL; }
