#pragma once

// Whether the host's "perftool" entry exists under its frameworks folder;
// computed once per process, safe for concurrent first calls.
bool isPerfToolAvailable();
void perfEnvInit();
void perfEnvTerm();

// A begin record and its end record at once. Costs one flag test when the
// perf tool is absent. `line` is accepted and not used.
void perfMarker(const char* name, int line);
