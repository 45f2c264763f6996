// The floor for a whole run's peak memory: a plain C++ program that prints
// one line.
#include <iostream>

int main() {
    std::cout << "one line\n";
    return 0;
}
