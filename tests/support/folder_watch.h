// folder_watch.h: what other processes do to the names in one folder, in order (inotify): to see
// that a writer puts each file in place whole, by a rename, and never writes under the final name
// where a reader could meet part of it.
#pragma once

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <string>
#include <vector>

class CFolderWatch {
public:
    explicit CFolderWatch(const std::string& folder)
    {
        fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0 || inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO) < 0)
            ADD_FAILURE() << "cannot watch " << folder;
    }
    ~CFolderWatch()
    {
        if (fd >= 0)
            close(fd);
    }
    CFolderWatch(const CFolderWatch&) = delete;
    CFolderWatch& operator=(const CFolderWatch&) = delete;

    // Everything done so far to names that do not begin with a dot (a writer's temporary files),
    // one "created NAME", "written NAME" or "renamed to NAME" each.
    std::vector<std::string> Events()
    {
        alignas(inotify_event) char buffer[8192];
        ssize_t n;
        while (fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0) {
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                at += sizeof(inotify_event) + event->len;
                const std::string name = event->len ? event->name : "";
                if (name.empty() || name.front() == '.')
                    continue;
                const char* what = event->mask & IN_CREATE ? "created " : event->mask & IN_MODIFY ? "written " : "renamed to ";
                events.push_back(what + name);
            }
        }
        return events;
    }

private:
    int fd = -1;
    std::vector<std::string> events;
};
