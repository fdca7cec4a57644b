// io_png.h - PNG files to planar float images and back.
// (Contract block to be completed by the module's author.)
#ifndef PYRCLEAN_IO_IO_PNG_H
#define PYRCLEAN_IO_IO_PNG_H

#include <cstddef>

float* io_png_read_f32(const char* fname, size_t* nx, size_t* ny, size_t* nc);
int io_png_write_f32(const char* fname, const float* data, size_t nx, size_t ny, size_t nc);

#endif
