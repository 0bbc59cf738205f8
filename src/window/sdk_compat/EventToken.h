#pragma once
// WebView2.h includes the Windows SDK's "EventToken.h" for EventRegistrationToken, the token an event
// subscription hands back (one 64-bit value). MinGW-w64 declares the same structure in <eventtoken.h>;
// this header only gives it the name the SDK header asks for, on file systems that tell case apart.
#include <eventtoken.h>
