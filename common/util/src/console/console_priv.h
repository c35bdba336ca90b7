// Inside of the debug console, shared by console.cpp (listener, sessions) and
// console_edit.cpp (registry, line editor).
#ifndef MORU_CONSOLE_PRIV_H
#define MORU_CONSOLE_PRIV_H

// Frees every command set, command and argument record.
void CliRegistryFree(void);

#endif
