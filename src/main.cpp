/*
 * Passes the arguments after the program name to qyl::app::Main, whose result becomes the exit
 * status.
 */
#include <string>
#include <vector>

#include "app/app.hpp"

int main(int argc, char** argv) { return qyl::app::Main(std::vector<std::string>(argv + 1, argv + argc)); }
