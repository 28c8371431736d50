// Entry point of the classroom client `student`.
#include "student/ui/student_app.h"

int main(int argc, char** argv) { return student_main(argc, argv); }
