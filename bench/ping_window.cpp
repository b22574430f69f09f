// SPDX-License-Identifier: GPL-3.0-or-later
// How long a program's window goes unanswered, seen from another X client as a window manager
// sees it: a _NET_WM_PING is answered only when the program's main loop reads its X events, so
// the round trip of each ping is at least the longest iteration of that loop it fell into.
//   ping_window PID
// Waits for a mapped top-level window of process PID that takes pings, then pings it again as
// soon as each answer comes (after a short pause) until standard input closes. Prints
//   mapped MONOTONIC_US
// once, then one line "SENT_US RECEIVED_US" per answered ping, and at the end "SENT_US -1" for
// a ping still unanswered. Times are CLOCK_MONOTONIC microseconds, the clock of
// g_get_monotonic_time(), so a caller can match them against its own events.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr int kPauseUs = 5000;
constexpr int kSearchPauseUs = 5000;

long long now_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

bool stdin_closed(int timeout_ms)
{
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    if (poll(&fd, 1, timeout_ms) <= 0)
        return false;
    char buf[256];
    return read(STDIN_FILENO, buf, sizeof buf) <= 0;
}

struct Atoms {
    Atom pid, protocols, ping;
};

bool window_of(Display *dpy, const Atoms &atoms, Window w, unsigned long pid)
{
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(dpy, w, atoms.pid, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                           &after, &data) != Success || data == nullptr)
        return false;
    const bool same = items == 1 && format == 32 && *reinterpret_cast<unsigned long *>(data) == pid;
    XFree(data);
    if (!same)
        return false;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(dpy, w, &attributes) || attributes.map_state != IsViewable)
        return false;
    Atom *protocols = nullptr;
    int count = 0;
    bool pings = false;
    if (XGetWMProtocols(dpy, w, &protocols, &count)) {
        for (int i = 0; i < count; i++)
            pings = pings || protocols[i] == atoms.ping;
        XFree(protocols);
    }
    return pings;
}

Window find_window(Display *dpy, const Atoms &atoms, unsigned long pid)
{
    Window root_return = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    Window found = None;
    if (XQueryTree(dpy, DefaultRootWindow(dpy), &root_return, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count && found == None; i++)
            if (window_of(dpy, atoms, children[i], pid))
                found = children[i];
        XFree(children);
    }
    return found;
}

void send_ping(Display *dpy, const Atoms &atoms, Window w, long serial)
{
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = atoms.protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(atoms.ping);
    event.xclient.data.l[1] = serial; /* stands in for the timestamp, echoed back unchanged */
    event.xclient.data.l[2] = static_cast<long>(w);
    XSendEvent(dpy, w, False, NoEventMask, &event);
    XFlush(dpy);
}

/* Whether the answer to ping `serial` is among the events that have arrived. */
bool answered(Display *dpy, const Atoms &atoms, long serial)
{
    bool seen = false;
    while (XPending(dpy) > 0) {
        XEvent event;
        XNextEvent(dpy, &event);
        seen = seen || (event.type == ClientMessage && event.xclient.message_type == atoms.protocols &&
                        static_cast<Atom>(event.xclient.data.l[0]) == atoms.ping &&
                        event.xclient.data.l[1] == serial);
    }
    return seen;
}

} // namespace

int main(int argc, char **argv)
{
    char *end = nullptr;
    const unsigned long pid = argc == 2 ? std::strtoul(argv[1], &end, 10) : 0;
    if (pid == 0 || *end != '\0') {
        std::fprintf(stderr, "usage: ping_window PID\n");
        return 2;
    }
    Display *dpy = XOpenDisplay(nullptr);
    if (dpy == nullptr) {
        std::fprintf(stderr, "ping_window: no display\n");
        return 1;
    }
    /* A window that goes away between a look and a ping is no reason to stop. */
    XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
    const Atoms atoms{XInternAtom(dpy, "_NET_WM_PID", False), XInternAtom(dpy, "WM_PROTOCOLS", False),
                      XInternAtom(dpy, "_NET_WM_PING", False)};
    /* Answers go to the root window, to whoever selected substructure events there. */
    XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);

    Window w = None;
    while ((w = find_window(dpy, atoms, pid)) == None) {
        if (stdin_closed(0) || kill(static_cast<pid_t>(pid), 0) != 0)
            return 1;
        usleep(kSearchPauseUs);
    }
    std::printf("mapped %lld\n", now_us());
    std::fflush(stdout);

    std::vector<std::pair<long long, long long>> pings;
    const int fd = ConnectionNumber(dpy);
    for (long serial = 1;; serial++) {
        const long long sent = now_us();
        send_ping(dpy, atoms, w, serial);
        bool done = false;
        while (!answered(dpy, atoms, serial)) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno != EINTR)
                return 1;
            if ((fds[1].revents & (POLLIN | POLLHUP)) != 0 && stdin_closed(0)) {
                done = true;
                break;
            }
        }
        pings.emplace_back(sent, done ? -1 : now_us());
        if (done || stdin_closed(kPauseUs / 1000))
            break;
    }
    for (const auto &[sent, received] : pings)
        std::printf("%lld %lld\n", sent, received);
    XCloseDisplay(dpy);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
