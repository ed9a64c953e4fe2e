#include <cstdint>
#include <iostream>

int main()
{
	// Input with no number in it leaves a untouched, so it prints as 0.
	int a = 0;

	std::cout << "Enter a number: ";
	std::cin >> a;

	// Shifting the unsigned pattern wraps where 2 * a would overflow.
	const int doubled = static_cast<int>(static_cast<std::uint32_t>(a) << 1);

	std::cout << "Value " << a << " multiplied by 2 is " << doubled << std::endl;

	// A result that never reached standard output must not pass for success.
	if (!std::cout) {
		std::cerr << "doubler: write error" << std::endl;
		return 1;
	}
	return 0;
}
