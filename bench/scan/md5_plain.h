#pragma once
#include <stddef.h>
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif
void Md5Plain(const unsigned char* data, size_t len, unsigned char out[16]);
#ifdef __cplusplus
}
#endif
