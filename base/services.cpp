/*
 * Looks up settings in the platform's environment table and ends the program on a programming
 * fault.
 */
#include "base/services.h"

#include <cstdarg>
#include <cstdio>

#include "base/base.h"

const char* env_get(Base& base, const char* name)
{
    const EnvService* env = base.services.env;
    return env ? env->lookup(env->ctx, name) : nullptr;
}

void internal_error(Base& base, const char* fmt, ...)
{
    // A buffer of its own leaves the console's piece untouched; a message over 255 characters is
    // cut.
    char message[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(message, sizeof message, fmt, args);
    va_end(args);
    const Services& services = base.services;
    if (services.fault)
        services.fault->fail(services.fault->ctx, message);
    // Reached only without a fault service, since fail does not return.
    if (services.console) {
        const ConsoleService* c = services.console;
        size_t n = 0;
        while (message[n])
            ++n;
        c->write_error(c->ctx, message, n);
    }
    // No platform to end the program: stop here rather than run on.
    __builtin_trap();
}
