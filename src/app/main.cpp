#include "app/startup.hpp"

int main() { return tsb::app::run(); }
