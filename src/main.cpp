#include <cstdint>
#include <iostream>

int main()
{
	// Input that ends before a number leaves a untouched; 0 matches what a
	// failed conversion stores.
	int a = 0;

	std::cout << "Enter a number: ";
	std::cin >> a;

	// 2 * a could overflow, which is undefined; the shift of the unsigned
	// pattern wraps instead, and GCC and Clang convert it back modulo 2^32.
	const int doubled = static_cast<int>(static_cast<std::uint32_t>(a) << 1);

	std::cout << "Value " << a << " multiplied by 2 is " << doubled << std::endl;

	// A result that never reached standard output must not pass for success.
	if (!std::cout) {
		std::cerr << "doubler: write error" << std::endl;
		return 1;
	}
	return 0;
}
