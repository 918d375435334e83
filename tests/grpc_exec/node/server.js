// A gRPC server on Node's gRPC packages with their reflection service, for
// the tests: listens on 127.0.0.1, prints its port on the first line of
// standard output and runs until standard input closes.
'use strict';
const path = require('path');
const grpc = require('@grpc/grpc-js');
const loader = require('@grpc/proto-loader');
const { ReflectionService } = require('@grpc/reflection');

const definition = loader.loadSync(['farm/barn.proto', 'notes/holder.proto', 'odd/mode.proto'], {
  includeDirs: [path.join(__dirname, 'proto')],
  keepCase: false,
  longs: String,
  enums: String,
  defaults: false,
});
const loaded = grpc.loadPackageDefinition(definition).test;
const barn = loaded.farm;

const server = new grpc.Server();
new ReflectionService(definition).addToServer(server);
server.addService(barn.Barn.service, {
  Get: (call, done) => done(null, call.request),
  Count: (call) => {
    const times = Number((call.request.counts || {}).times || 0);
    for (let i = 0; i < times; i++) call.write(call.request);
    call.end();
  },
  Gather: (call, done) => {
    const animals = [];
    call.on('data', (animal) => animals.push(animal));
    call.on('end', () => done(null, { animals, size: animals.length }));
  },
  Book: (call, done) => done(null, call.request),
  Pair: (call) => {
    call.on('data', (animal) => call.write(animal));
    call.on('end', () => call.end());
  },
});
server.addService(loaded.notes.Notes.service, { Echo: (call, done) => done(null, call.request) });
server.addService(loaded.odd.Odd.service, { Get: (call, done) => done(null, call.request) });
server.bindAsync('127.0.0.1:0', grpc.ServerCredentials.createInsecure(), (error, port) => {
  if (error) {
    console.error(error.message);
    process.exit(1);
  }
  console.log(port);
});
process.stdin.on('end', () => {
  server.forceShutdown();
  process.exit(0);
});
process.stdin.resume();
