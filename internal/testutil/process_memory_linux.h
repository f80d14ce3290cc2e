#pragma once
// What a process holds in memory, by the file each of its mappings shows, from
// /proc/<pid>/smaps: what the benches print to say where memory goes.

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace saldex::testutil {

// KiB resident: RSS, PSS (shared pages divided among the processes that map them) and USS
// (pages of this process alone).
struct MappedMemory {
    long rss = 0, pss = 0, uss = 0;
};

// smaps: a header line per mapping (address, perms, offset, device, inode, [path]), then its
// "Key: N kB" lines. Mappings of no file count as "[anon]".
inline std::map<std::string, MappedMemory> memoryByFile(pid_t pid) {
    std::map<std::string, MappedMemory> by;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    MappedMemory* cur = nullptr;
    for (std::string line; std::getline(in, line);) {
        auto colon = line.find(':');
        bool header = colon == std::string::npos || line.find(' ') < colon;
        if (header) {
            std::istringstream h(line);
            std::string range, perms, offset, dev, inode, path;
            h >> range >> perms >> offset >> dev >> inode;
            std::getline(h >> std::ws, path);
            cur = &by[path.empty() ? "[anon]" : path];
            continue;
        }
        if (!cur) continue;
        std::string key = line.substr(0, colon);
        long kib = std::atol(line.c_str() + colon + 1);
        if (key == "Rss") cur->rss += kib;
        else if (key == "Pss") cur->pss += kib;
        else if (key == "Private_Clean" || key == "Private_Dirty") cur->uss += kib;
    }
    return by;
}

}  // namespace saldex::testutil
