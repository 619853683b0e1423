// The start of an image file as the host's exec reads it: an ELF header, or a
// "#!" line naming the interpreter. Process creation and the detection of
// graphical programs both read images through this.
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host.h"

namespace quor::host {

uint64_t image_header::field(const unsigned char *p, size_t n) const
{
    uint64_t v = 0;
    for (size_t i = 0; i < n && i < 8; i++)
        v |= uint64_t(p[big_endian ? n - 1 - i : i]) << (8 * i);
    return v;
}

bool read_image_header(int fd, image_header &h)
{
    h = image_header{};
    // The kernel reads no more than 256 bytes of a "#!" line either.
    unsigned char buf[256];
    ssize_t n;
    do {
        n = pread(fd, buf, sizeof(buf), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return false;
    if (n >= 20 && memcmp(buf, ELFMAG, SELFMAG) == 0) {
        h.elf = true;
        h.elf_class = buf[EI_CLASS];
        h.big_endian = buf[EI_DATA] == ELFDATA2MSB;
        h.machine = uint16_t(h.field(buf + 18, 2));
        // Where the program headers are, when the header of its class is
        // whole and of a known class and byte order.
        bool known = (h.elf_class == ELFCLASS32 || h.elf_class == ELFCLASS64) &&
                     (buf[EI_DATA] == ELFDATA2LSB || buf[EI_DATA] == ELFDATA2MSB);
        bool is64 = h.elf_class == ELFCLASS64;
        if (known && size_t(n) >= (is64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr))) {
            h.program_headers = true;
            h.phoff = is64 ? h.field(buf + 32, 8) : h.field(buf + 28, 4);
            h.phentsize = h.field(buf + (is64 ? 54 : 42), 2);
            h.phnum = h.field(buf + (is64 ? 56 : 44), 2);
        }
        return true;
    }
    if (n >= 2 && buf[0] == '#' && buf[1] == '!') {
        h.script = true;
        ssize_t i = 2;
        while (i < n && (buf[i] == ' ' || buf[i] == '\t'))
            i++;
        ssize_t start = i;
        while (i < n && buf[i] != ' ' && buf[i] != '\t' && buf[i] != '\n' && buf[i] != '\r' && buf[i] != 0)
            i++;
        h.interpreter.assign(reinterpret_cast<const char *>(buf) + start, size_t(i - start));
    }
    return true;
}

bool read_image_header(const std::string &path, image_header &h)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    bool read = read_image_header(fd, h);
    close(fd);
    return read;
}

}  // namespace quor::host
