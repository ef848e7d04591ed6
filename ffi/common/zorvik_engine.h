/* The engine's C interface: the only way the host reaches the engine.
 *
 * Every text crosses as a ZorvikString built with the functions below. Each
 * ZorvikString or ZorvikStringList handed to an entry point is owned by the
 * engine from that moment; the engine frees it before the call returns, on
 * every path. The host must not touch it afterwards.
 *
 * The engine reports what it does through out_msg(), which the HOST defines
 * (the wrapper library ffi/macos); the engine calls it from its own worker
 * threads, one text at a time, and hands the string over: the host frees it
 * with zorvik_string_free() once its callback has returned. */
#ifndef ZORVIK_ENGINE_H
#define ZORVIK_ENGINE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ZORVIK_ENGINE_API __attribute__((visibility("default")))
#else
#define ZORVIK_ENGINE_API
#endif

typedef struct ZorvikString ZorvikString;
typedef struct ZorvikStringList ZorvikStringList;

/* Engine strings: UTF-8 bytes on the engine's heap. */
ZORVIK_ENGINE_API ZorvikString* zorvik_string_new(const uint8_t* bytes, size_t len);
ZORVIK_ENGINE_API size_t zorvik_string_len(const ZorvikString* s);
ZORVIK_ENGINE_API const uint8_t* zorvik_string_bytes(const ZorvikString* s);
ZORVIK_ENGINE_API void zorvik_string_free(ZorvikString* s);

/* Lists of engine strings. push takes ownership of the string. */
ZORVIK_ENGINE_API ZorvikStringList* zorvik_string_list_new(void);
ZORVIK_ENGINE_API void zorvik_string_list_push(ZorvikStringList* list, ZorvikString* s);
ZORVIK_ENGINE_API size_t zorvik_string_list_len(const ZorvikStringList* list);
ZORVIK_ENGINE_API void zorvik_string_list_free(ZorvikStringList* list);

/* Set-up for system-proxy mode. 0 set up; -1 env not usable; -2 deciphered
 * env not UTF-8; 3 config rejected; 1 a later step failed. */
ZORVIK_ENGINE_API int32_t zorvik_runtime_setup_system(ZorvikString* env, ZorvikString* config);

/* Set-up for a packet-tunnel host; rpath replaces the record's rule folder.
 * Same result codes as zorvik_runtime_setup_system. */
ZORVIK_ENGINE_API int32_t zorvik_runtime_setup_tun(ZorvikString* env, ZorvikString* config,
                                                   ZorvikString* rpath);

/* Starts the engine with its local listeners. 0 run spawned; 3 outbound
 * rejected; 100 settings text cannot be deciphered; 1 start failed. */
ZORVIK_ENGINE_API int32_t zorvik_runtime_start_system(ZorvikString* outbound);

/* Same as zorvik_runtime_start_system with a tun descriptor. */
ZORVIK_ENGINE_API int32_t zorvik_runtime_start_tun(ZorvikString* outbound, int32_t tun_fd);

/* Firewall mark (SO_MARK) for every socket the engine opens from now on, so
 * that a packet-tunnel host can route the engine's own traffic around its
 * tunnel; 0 sets none. Needs CAP_NET_ADMIN once a mark is set. Always 0. */
ZORVIK_ENGINE_API int32_t zorvik_set_socket_mark(uint32_t mark);

/* Asks a running engine to stop; does not wait. 0, or 1 on a broken lock. */
ZORVIK_ENGINE_API int32_t zorvik_stop_runtime(void);

/* TCP ping of every outbound in the list; results come later as
 * "Ping tag:..,delay:..|" texts. 0 started; 1 not set up or broken lock. */
ZORVIK_ENGINE_API int32_t zorvik_pin_tcp(ZorvikStringList* outbounds);

/* Stores the proxy mode into the running routing context. 0, or 1 on a
 * broken lock. */
ZORVIK_ENGINE_API int32_t zorvik_panel_proxy_mode(int8_t mode);

/* Diagnostics for tests and benchmarks: the engine's internal counts as
 * "name:value" pairs joined by commas: the user-space TCP/IP stack's control
 * blocks ("lwip_tcp_active", "lwip_tcp_time_wait", "lwip_tcp_listen",
 * "lwip_tcp_bound", "lwip_udp") and, while a tun device is served, its packet
 * counters ("tun_..."). The caller frees the string; NULL when out of memory.
 * Safe from any thread. */
ZORVIK_ENGINE_API ZorvikString* zorvik_debug_counts(void);

/* Defined by the host, called by the engine. Always returns true. */
bool out_msg(ZorvikString* msg);

#ifdef __cplusplus
}
#endif

#endif /* ZORVIK_ENGINE_H */
