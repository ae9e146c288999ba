/*
 * Keeps an error text for whoever catches the object.
 */
#include "pt/exception.h"

namespace pt {

// Null is left to string's own constructor.
exception::exception(const char* text) : message(text) {}

exception::exception(const string& text) : message(text) {}

exception::~exception() = default;

string exception::text() const { return message; }

}  // namespace pt
