// Session query commands: listings, the count, the session of an origin, and
// a session's device path, backing-file path and error text.
//
// The walks hold session_list_lock, under which a session is taken out of the
// registry, so a concurrent stop never frees a session being read. Results go
// into kernel copies that the handlers copy out after the lock is released.
// Handlers return 0 or -1 and may sleep.
#pragma once

#include "driver/zeldriver.h"

int handle_ioctlGetZelList(unsigned long arg);
int handle_ioctlGetZelList2(unsigned long arg);
int handle_ioctlGetZelListCount(unsigned long arg);
int handle_ioctlGetZelDev(unsigned long arg);
int handle_ioctlGetDevPath(unsigned long arg);
int handle_ioctlGetBackingFile(unsigned long arg);
int handle_ioctlGetSessionError(unsigned long arg);

// Fills at most `size` entries of `ls` from the registered sessions, oldest
// first; a size of 0 or less writes nothing. Returns 0. Takes
// session_list_lock.
int ioctl_get_session_list(struct session_list *ls, int size);

// Number of registered sessions. Takes session_list_lock.
int ioctl_get_session_list_count(void);

// Puts the id of the oldest session on origin (ssr->major, ssr->minor) into
// ssr->id: 0, or 255 when there is none. Takes session_list_lock.
int ioctl_get_zel_device(struct snap_shot_request *ssr);

// Copy the device path / backing-file path of session gs->id, with its NUL,
// to the start of gs->string: 0, or 255 (string untouched) when there is no
// such session. Take session_list_lock.
int ioctl_get_real_device_path(struct get_string *gs);
int ioctl_get_backing_file(struct get_string *gs);

// The error text of session gs->id into the first 256 bytes of gs->string, or
// "NO ERROR" over the whole string when there is no such session. Returns 0.
// Takes session_list_lock.
int ioctl_get_session_error(struct get_string *gs);
