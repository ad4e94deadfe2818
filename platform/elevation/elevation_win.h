#pragma once

#include <windows.h>
#include <shellapi.h>

#include "platform/elevation/elevation.h"

// The Windows elevation, with the shell functions it calls named here so that a test can put
// others in their place.
namespace vantri::platform {

using ShellExecuteWFunction = HINSTANCE(WINAPI*)(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT);

struct ShellFunctions {
    // IsUserAnAdmin is looked up at run time, in this library under this name: a missing library
    // or entry point counts as not elevated.
    const wchar_t* admin_query_library = L"shell32.dll";
    const char* admin_query_name = "IsUserAnAdmin";
    ShellExecuteWFunction shell_execute = &ShellExecuteW;
};

std::unique_ptr<Elevation> make_windows_elevation(const ShellFunctions& shell = {});

} // namespace vantri::platform
