#!/usr/bin/env python3
"""Plays the user on an X display through the XTEST extension (libXtst), for screenshots.

  xinput.py DISPLAY click X Y     a left click at root coordinates X, Y
  xinput.py DISPLAY key X Y NAME  the pointer to X, Y (keys go to the window under it when no
                                  window manager runs), then the key NAME (an X keysym: Return)
"""
import ctypes
import sys

x11 = ctypes.CDLL("libX11.so.6")
xtst = ctypes.CDLL("libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XFlush.argtypes = [ctypes.c_void_p]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XStringToKeysym.restype = ctypes.c_ulong
x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]

display = x11.XOpenDisplay(sys.argv[1].encode())
if not display:
    sys.exit("cannot open display " + sys.argv[1])
action, x, y = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
xtst.XTestFakeMotionEvent(display, -1, x, y, 0)
if action == "click":
    xtst.XTestFakeButtonEvent(display, 1, 1, 10)
    xtst.XTestFakeButtonEvent(display, 1, 0, 10)
elif action == "key":
    code = x11.XKeysymToKeycode(display, x11.XStringToKeysym(sys.argv[5].encode()))
    xtst.XTestFakeKeyEvent(display, code, 1, 10)
    xtst.XTestFakeKeyEvent(display, code, 0, 10)
else:
    sys.exit("unknown action " + action)
x11.XSync(display, 0)
