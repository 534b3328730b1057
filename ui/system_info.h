// ui/system_info.h: the machine facts the about box shows (free disk space, total memory) and
// their wording.
//
// The wording comes from the string table as printf formats (2134 "%ld bytes", 2146 "%.0lf KB",
// 2147 "%.2lf MB", 2148 "%.2lf GB", 2012 "%lu KB Free"). A language library may replace them, so
// a format is used only when it holds at most one conversion of the kind the value needs (an
// integer for bytes and kilobytes of memory, a real for the other sizes); anything else counts
// as a text that could not be loaded.
#pragma once

#include <cstdint>
#include <string>

// Bytes free to the calling user on the file system holding `path`; `total`, when given, gets
// that file system's size. Both 0 when `path` is empty or the file system cannot be asked.
std::uint64_t GetFreeDiskSpace(const std::string& path, std::uint64_t* total = nullptr);

// `x` bytes with a unit: below 1024 as bytes, below 1048576 as whole KB, up to and including
// 1073741824 as MB with two decimals (so 1 GiB reads "1024.00 MB"), above that as GB. `out` is
// left unchanged when the text cannot be loaded; a missing GB text falls back to the MB row.
void FormatByteSize(std::string& out, double x);

// Total physical memory in bytes; 0 when unknown.
std::uint64_t GetTotalPhysicalMemory();

// Memory available for new work without swapping, in bytes: the kernel's estimate (the
// MemAvailable line of `meminfo`), or, from a kernel without it, the free pages. 0 when unknown.
std::uint64_t GetAvailablePhysicalMemory(const std::string& meminfo = "/proc/meminfo");

// `bytes` as kilobytes with string 2012, at most 79 characters. False (`out` unchanged) when the
// text cannot be loaded.
bool FormatMemorySize(std::string& out, std::uint64_t bytes);
