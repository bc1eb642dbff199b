#pragma once
// How wide the terminal behind a stream is, so that a status line never wraps: a wrapped
// line cannot be taken back with "\r", and every redraw would leave a copy behind.
#include <cstdio>

namespace norv::ui {

// Columns of the terminal (or console window) that `stream` writes to; off a terminal, or
// when the system does not tell, the COLUMNS variable, then 80.
int TerminalColumns(std::FILE* stream);

// The fallback of TerminalColumns: COLUMNS when it holds a sensible number, else 80.
int ColumnsFromEnvironment();

}  // namespace norv::ui
