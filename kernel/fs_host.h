// The host calls of the file layer that need host types (struct stat), kept
// in their own unit: the host's <sys/types.h> and the layer's kernel/types.h
// define dev_t and loff_t differently and cannot meet in one file. Plain types
// only; every function returns 0 or -errno.
#pragma once

struct fs_host_stat {
        unsigned int mode;
        unsigned int uid;
        unsigned int gid;
        long long size;
};

// fstat(2) of host descriptor `fd`.
int fs_host_fstat(int fd, struct fs_host_stat *out);
