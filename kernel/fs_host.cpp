// Host calls of the file layer that need the host's own types.

#include "kernel/fs_host.h"

#include <sys/stat.h>

#include <cerrno>

int fs_host_fstat(int fd, struct fs_host_stat *out)
{
        struct stat st;

        if (fstat(fd, &st) < 0)
                return -errno;
        out->mode = st.st_mode;
        out->uid = st.st_uid;
        out->gid = st.st_gid;
        out->size = st.st_size;
        return 0;
}
