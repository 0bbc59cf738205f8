/* Asks an X11 window to close the way a window manager does when the operator clicks its close button:
 * a WM_PROTOCOLS client message carrying WM_DELETE_WINDOW. The window's owner decides what to do, so this
 * tests the application's own close path (xdotool and xkill destroy the window or kill the client).
 *
 * Usage: wm_delete <window id, decimal or 0x hex>
 * Exit codes: 0 sent, 1 bad usage or no display, 2 the window does not take WM_DELETE_WINDOW. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int takesDelete(Display* dpy, Window w, Atom deleteAtom) {
  Atom* protocols = NULL;
  int count = 0;
  int found = 0;
  if (XGetWMProtocols(dpy, w, &protocols, &count)) {
    for (int i = 0; i < count; ++i) found |= protocols[i] == deleteAtom;
    XFree(protocols);
  }
  return found;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <window id>\n", argv[0]);
    return 1;
  }
  char* end = NULL;
  const Window w = (Window)strtoul(argv[1], &end, 0);
  if (end == argv[1] || *end != '\0' || w == 0) {
    fprintf(stderr, "not a window id: %s\n", argv[1]);
    return 1;
  }
  Display* dpy = XOpenDisplay(NULL);
  if (dpy == NULL) {
    fprintf(stderr, "cannot open display\n");
    return 1;
  }
  const Atom protocolsAtom = XInternAtom(dpy, "WM_PROTOCOLS", False);
  const Atom deleteAtom = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
  if (!takesDelete(dpy, w, deleteAtom)) {
    fprintf(stderr, "window 0x%lx does not take WM_DELETE_WINDOW\n", (unsigned long)w);
    XCloseDisplay(dpy);
    return 2;
  }
  XEvent ev;
  memset(&ev, 0, sizeof ev);
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = protocolsAtom;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = (long)deleteAtom;
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, w, False, NoEventMask, &ev);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return 0;
}
