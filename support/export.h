#pragma once
// Marks the plug-in's three exports. Everything else has hidden visibility.
#if defined(_WIN32)
#if defined(QO_BUILDING_PLUGIN)
#define QO_EXPORT __declspec(dllexport)
#else
#define QO_EXPORT
#endif
#else
#define QO_EXPORT __attribute__((visibility("default")))
#endif
