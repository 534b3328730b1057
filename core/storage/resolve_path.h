// storage/resolve_path.h: the full path used for the list file and for message files.
// An absolute path and a name of at most one character come back unchanged. A relative name is
// joined to the current directory and its folder part resolved ("." and ".." steps and symbolic
// links removed, as changing into it would); when that folder does not exist the result is the
// file part alone. The current directory is never changed.
#pragma once

#include <string>

std::string ResolvePath(const std::string& name);
