// Placeholder until the generator lands: writes empty tables.
#include <fstream>
int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::ofstream out(argv[3]);
  out << "// generated\n";
  return out ? 0 : 1;
}
