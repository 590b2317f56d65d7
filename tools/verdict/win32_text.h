// Text between the verdict's UTF-8 and the wide (UTF-16) text of Windows'
// own calls: paths and messages in any language pass whole both ways.
// Windows builds only (system_win32.cpp).
#ifndef TARVEL_TOOLS_VERDICT_WIN32_TEXT_H
#define TARVEL_TOOLS_VERDICT_WIN32_TEXT_H

#include <string>

std::wstring WideFromUtf8(const std::string& text);
std::string Utf8FromWide(const wchar_t* text);

#endif
