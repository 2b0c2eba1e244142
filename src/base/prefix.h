// The package-name prefix, ZEPHCL or ZEPHSV, fixed when the package is built
// (ZEPH_PREFIX). Every name and text that carries the prefix derives from it.
#ifndef ZEPH_BASE_PREFIX_H
#define ZEPH_BASE_PREFIX_H

#ifndef ZEPH_PREFIX
#error "ZEPH_PREFIX must name the package prefix (ZEPHCL or ZEPHSV)"
#endif

#define ZEPH_STRINGIFY_(x) #x
#define ZEPH_STRINGIFY(x) ZEPH_STRINGIFY_(x)
#define ZEPH_PASTE_(a, b) a##b
#define ZEPH_PASTE(a, b) ZEPH_PASTE_(a, b)

// "ZEPHCL" as a string literal, for concatenation with other literals.
#define ZEPH_PREFIX_TEXT ZEPH_STRINGIFY(ZEPH_PREFIX)

// The exported function names: ZEPH_EXPORT(C) is ZEPHCLC.
#define ZEPH_EXPORT(suffix) ZEPH_PASTE(ZEPH_PREFIX, suffix)

#endif  // ZEPH_BASE_PREFIX_H
